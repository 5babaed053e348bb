// The scripted HTTP server (scripted_http_server.py) on 127.0.0.1 as a child of a
// test, with its request log:
//
//   ScriptedHttpServer   a script of routes (JSON text, see the server's header),
//                        optionally a folder whose files are served where no route
//                        says otherwise; the script may be replaced while it runs,
//                        and answer() changes what one path serves
//   FileServer           files of a folder: each of `paths` (relative, "/"
//                        separated) is served as "/<path>" from the file as it is when
//                        asked for; any other target is a 404
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UpdateFixture.h"
#include "support/StandinProcess.h"

namespace update_test {

class ScriptedHttpServer {
  public:
    // `name` keeps the files of two servers in one root apart.
    ScriptedHttpServer(const RootDir& root, const std::string& routes,
                       const std::string& folder = "", const std::string& name = "files")
        : script_(root / (name + ".json")),
          log_(root / (name + ".log")),
          overrides_(root / (name + ".overrides.json")) {
        std::string portFile = root / (name + ".port");
        setRoutes(routes);
        std::vector<std::string> args{ZELMOR_SOURCE_DIR "/tests/autoupdate/scripted_http_server.py",
                                      "--script",
                                      script_,
                                      "--log",
                                      log_,
                                      "--port-file",
                                      portFile,
                                      "--overrides",
                                      overrides_};
        if (!folder.empty()) args.insert(args.end(), {"--root", folder});
        process_ = std::make_unique<zelmor_test::StandinProcess>("/usr/bin/python3", args);
        std::ifstream in(portFile);
        in >> port_;
    }

    // Replaces the routes (the inside of "routes": {...}); the next request reads them.
    void setRoutes(const std::string& routes) {
        // Written aside and renamed, so the server never reads half a script.
        RootDir::write(script_ + ".new", "{\"routes\": {" + routes + "}}");
        fs::rename(script_ + ".new", script_);
    }

    // From now on "/<path>" is answered by `answer` (a JSON object in the server's
    // script form) instead of its routes or file; an empty `answer` gives them back.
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
        fs::rename(overrides_ + ".new", overrides_);
    }

    // The log lines of finished answers ({"finished": target, "sent": N, ...}).
    std::vector<std::string> finished() const {
        std::vector<std::string> out;
        for (const auto& line : RootDir::readLines(log_))
            if (line.rfind("{\"finished\"", 0) == 0) out.push_back(line);
        return out;
    }

    int port() const { return port_; }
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

    // Waits until `target` has been asked for `count` times in all (the server logs
    // a request before it answers); false when `limit` passes first.
    bool waitForRequest(const std::string& target, size_t count = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        return zelmor_test::waitUntil(
            [&] {
                auto seen = requests();
                return static_cast<size_t>(std::count(seen.begin(), seen.end(), target)) >= count;
            },
            limit, "the request for " + target);
    }

  private:
    std::string script_, log_, overrides_;
    std::map<std::string, std::string> answers_;
    std::unique_ptr<zelmor_test::StandinProcess> process_;
    int port_ = 0;
};

class FileServer : public ScriptedHttpServer {
  public:
    FileServer(const RootDir& root, const std::string& folder,
               const std::vector<std::string>& paths)
        : ScriptedHttpServer(root, routesFor(folder, paths)) {}

  private:
    static std::string routesFor(const std::string& folder, const std::vector<std::string>& paths) {
        std::string routes;
        for (const auto& p : paths)
            routes += std::string(routes.empty() ? "" : ", ") + "\"/" + p + "\": [{\"file\": \"" +
                      folder + "/" + p + "\"}]";
        return routes;
    }
};

}  // namespace update_test
