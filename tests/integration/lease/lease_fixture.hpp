// A running tw_proxy with its own temporary directory, an npx run log and a tool mode file.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "proxy_process.hpp"

namespace tw::test {

// Starts a tw_proxy child process inside a fresh directory made by mkdtemp and removes that
// directory once the process object is gone. The environment hands the proxy its TMPDIR, the run
// log path and the tool mode file path, followed by any entries the caller adds. Every request
// goes through request, which puts the proxy's Authorization header first; post_json, command and
// allocate build on it. take_run_entries reads the run log and then deletes it, so each call sees
// only the runs since the previous call, and temp_entries lists names inside the proxy's TMPDIR.
class LeaseProxy {
public:
    explicit LeaseProxy(std::vector<std::string> args = {}, Env env = {}) {
        // mkdtemp rewrites the X's in place, so the pattern must be a writable array; the
        // resulting path becomes root_.
        char pattern[] = "/tmp/tw-lease-it-XXXXXX";
        root_ = ::mkdtemp(pattern);
        // The tmp folder is made before the process starts, so the TMPDIR it is given already
        // exists.
        std::filesystem::create_directory(tmp());
        ProxyOptions options;
        options.args = std::move(args);
        options.env = {{"TMPDIR", tmp().string()},
                       {"TW_FAKE_NPX_LOG", log_path().string()},
                       {"TW_FAKE_TAPWELL_MODE_FILE", mode_path().string()}};
        // Caller entries are appended after the three defaults.
        for (auto& entry : env) options.env.push_back(entry);
        proxy_ = ProxyProcess::start(options);
    }
    ~LeaseProxy() {
        // The proxy object is destroyed before its directory is removed.
        proxy_.reset();
        std::filesystem::remove_all(root_);
    }

    int port() const { return proxy_->port(); }
    std::filesystem::path tmp() const { return root_ / "tmp"; }
    std::filesystem::path log_path() const { return root_ / "npx.log"; }
    std::filesystem::path mode_path() const { return root_ / "mode"; }
    ProxyProcess& proxy() { return *proxy_; }

    // Each call truncates the mode file and writes only the given text.
    void set_tool_mode(const std::string& mode) { std::ofstream(mode_path()) << mode; }

    HttpReply request(std::string_view method, std::string_view target, Headers headers = {},
                      std::string_view body = {}) {
        // Inserted at the front, so Authorization comes before any header the caller passed.
        headers.insert(headers.begin(), {"Authorization", proxy_->auth_header()});
        return http_request(port(), method, target, headers, body);
    }
    HttpReply post_json(std::string_view target, const nlohmann::json& body, Headers headers = {}) {
        headers.push_back({"Content-Type", "application/json"});
        return request("POST", target, std::move(headers), body.dump());
    }
    // A new lease of the agent; its id.
    std::string allocate(const std::string& agent = "agent") {
        auto reply = post_json("/api/lease", {{"agent_id", agent}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        // A reply without lease_id yields an empty string; a body that is not JSON makes parse
        // throw.
        return nlohmann::json::parse(reply.body).value("lease_id", "");
    }
    HttpReply command(const std::string& lease_id, const nlohmann::json& body) {
        return post_json("/api/command", body, {{"X-Lease-Id", lease_id}});
    }

    // The log entry of every npx run since the last call (the version check at start-up included).
    std::vector<nlohmann::json> take_run_entries() {
        std::vector<nlohmann::json> entries;
        std::ifstream log(log_path());
        std::string line;
        while (std::getline(log, line))
            if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
        // Deleting the log makes the next call start empty; with no log at all the loop reads
        // nothing and an empty list comes back.
        std::filesystem::remove(log_path());
        return entries;
    }
    // argv of every npx run since the last call.
    std::vector<std::vector<std::string>> take_runs() {
        std::vector<std::vector<std::string>> runs;
        // Every entry must carry an "argv" array of strings, or get throws.
        for (auto& entry : take_run_entries()) runs.push_back(entry["argv"].get<std::vector<std::string>>());
        return runs;
    }
    // Names in the proxy's temporary directory that start with the prefix.
    std::vector<std::string> temp_entries(const std::string& prefix) const {
        std::vector<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(tmp())) {
            std::string name = entry.path().filename().string();
            // rfind from position 0 works as a starts-with test: "tw-lease-ab" matches the prefix
            // "tw-lease-", "x-tw-lease-" does not.
            if (name.rfind(prefix, 0) == 0) names.push_back(name);
        }
        return names;
    }

private:
    std::filesystem::path root_;
    std::unique_ptr<ProxyProcess> proxy_;
};

// The error body's code and message.
inline std::pair<std::string, std::string> error_of(const HttpReply& reply) {
    // Parsing with exceptions off gives a discarded value for a non-JSON body instead of throwing.
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    // A plain-text or error-less reply comes back as an empty code with the raw body as message.
    if (body.is_discarded() || !body.contains("error")) return {"", reply.body};
    return {body["error"]["code"], body["error"]["message"]};
}

}  // namespace tw::test
