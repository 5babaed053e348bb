// Files of a folder served over HTTP on 127.0.0.1 by the scripted server
// (scripted_http_server.py), with its request log: each of `paths` (relative, "/"
// separated) is served as "/<path>" from the file as it is when asked for; any other
// target is a 404.
#pragma once

#include <fstream>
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
        : log_(root / "files.log") {
        std::string routes, script = root / "files.json", portFile = root / "files.port";
        for (const auto& p : paths)
            routes += std::string(routes.empty() ? "" : ", ") + "\"/" + p + "\": [{\"file\": \"" +
                      folder + "/" + p + "\"}]";
        RootDir::write(script, "{\"routes\": {" + routes + "}}");
        process_ = std::make_unique<zelmor_test::StandinProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{ZELMOR_SOURCE_DIR "/tests/autoupdate/scripted_http_server.py",
                                     "--script", script, "--log", log_, "--port-file", portFile});
        std::ifstream in(portFile);
        in >> port_;
    }
    // "http://127.0.0.1:PORT"
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
    std::unique_ptr<zelmor_test::StandinProcess> process_;
    int port_ = 0;
};

}  // namespace update_test
