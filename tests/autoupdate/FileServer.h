// Files of a folder served over HTTP on 127.0.0.1 by the scripted server
// (scripted_http_server.py), with its request log: each of `paths` (relative, "/"
// separated) is served as "/<path>" from the file as it is when asked for; any other
// target is a 404. answer() changes what one path serves while the server runs.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UpdateFixture.h"
#include "support/StandinProcess.h"

namespace update_test {

class FileServer {
  public:
    FileServer(const RootDir& root, const std::string& folder,
               const std::vector<std::string>& paths)
        : log_(root / "files.log"), overrides_(root / "files.overrides.json") {
        std::string routes, script = root / "files.json", portFile = root / "files.port";
        for (const auto& p : paths)
            routes += std::string(routes.empty() ? "" : ", ") + "\"/" + p + "\": [{\"file\": \"" +
                      folder + "/" + p + "\"}]";
        RootDir::write(script, "{\"routes\": {" + routes + "}}");
        process_ = std::make_unique<zelmor_test::StandinProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{ZELMOR_SOURCE_DIR "/tests/autoupdate/scripted_http_server.py",
                                     "--script", script, "--log", log_, "--port-file", portFile,
                                     "--overrides", overrides_});
        std::ifstream in(portFile);
        in >> port_;
    }
    // "http://127.0.0.1:PORT"
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // From now on "/<path>" is answered by `answer` (a JSON object in the server's
    // script form) instead of its file; an empty `answer` gives the file back.
    void answer(const std::string& path, const std::string& answer) {
        if (answer.empty())
            answers_.erase("/" + path);
        else
            answers_["/" + path] = answer;
        std::string text;
        for (const auto& [p, a] : answers_)
            text += std::string(text.empty() ? "" : ", ") + "\"" + p + "\": " + a;
        // Renamed into place, so the server never reads half a file.
        RootDir::write(overrides_ + ".new", "{" + text + "}");
        std::filesystem::rename(overrides_ + ".new", overrides_);
    }
    // The log lines of finished answers ({"finished": target, "sent": N, ...}).
    std::vector<std::string> finished() const {
        std::vector<std::string> out;
        for (const auto& line : RootDir::readLines(log_))
            if (line.rfind("{\"finished\"", 0) == 0) out.push_back(line);
        return out;
    }
    // The targets asked for, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        const std::string key = "\"target\": \"";
        for (const auto& line : RootDir::readLines(log_)) {
            if (line.rfind("{\"finished\"", 0) == 0) continue;
            auto at = line.find(key);
            if (at != std::string::npos)
                out.push_back(line.substr(at + key.size(),
                                          line.find('"', at + key.size()) - at - key.size()));
        }
        return out;
    }

  private:
    std::string log_;
    std::string overrides_;
    std::map<std::string, std::string> answers_;
    std::unique_ptr<zelmor_test::StandinProcess> process_;
    int port_ = 0;
};

}  // namespace update_test
