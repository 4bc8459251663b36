// SPDX-License-Identifier: MIT
// stations, sync, migrate and bind: the line server's own commands, asked of it alone.
#include "commands.h"
#include "output.h"

namespace tiltcal::recordscli {

namespace fs = std::filesystem;

namespace {

// Answers the four commands that concern the line server itself, each through the plugin's Api.
// Listing stations, raising the schema and binding a login each run as a lambda inside
// withSession, which connects, lends the session and turns a failed connection into exit status 1.
// The upload pass opens no session here: it builds an uploader from the station database's path
// and the connection string, so it alone needs r.database. Answers go to r.out and the reasons of
// failures to r.err.
void printStations(std::ostream& out, const std::vector<line_server::StationSummary>& stations,
                   bool json) {
    if (json) {
        out << "[";
        for (std::size_t i = 0; i < stations.size(); ++i) {
            const auto& s = stations[i];
            // The comma goes before each object but the first, so an empty list still closes as a
            // valid "[]".
            out << (i ? ",\n " : "") << "{\"station\": " << jsonString(s.name)
                << ", \"id\": " << jsonString(s.stationId) << ", \"host\": " << jsonString(s.host)
                << ", \"last_upload\": " << jsonOpt(s.lastUpload) << ", \"runs\": " << s.runs
                << ", \"runs_waiting\": " << s.runsWaiting
                << ", \"oldest_waiting\": " << jsonOpt(s.oldestWaiting)
                << ", \"login\": " << jsonOpt(s.login) << "}";
        }
        out << "]\n";
        return;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& s : stations) {
        // Seven cells in the order of the heads below, since table() pairs them by index. The
        // station id is given in the JSON form alone.
        rows.push_back({s.name, s.host, textOpt(s.login), textOpt(s.lastUpload),
                        std::to_string(s.runs), std::to_string(s.runsWaiting),
                        textOpt(s.oldestWaiting)});
    }
    // What a station said (its waiting runs) holds as of when it last spoke.
    table(out, {"工位", "主机", "登录名", "最近联系", "运行", "当时等待上传", "最早等待"}, rows);
}

// sync: one upload pass now, on this thread, as the console's uploader would make it.
int syncNow(const line_server::Api& api, const fs::path& database, const std::string& server,
            bool json, std::ostream& out, std::ostream& err) {
    line_server::UploaderConfig config;
    config.database = database;
    config.conninfo = server;
    const std::unique_ptr<line_server::UploadService> uploader = api.makeUploader(config);
    const line_server::UploadPass pass = uploader->syncOnce();
    // Read after the pass: `pass` gives the count of runs set aside, the status gives each one's
    // id and reason.
    const line_server::UploadStatus status = uploader->status();
    if (json) {
        out << "{\"ok\": " << (pass.ok ? "true" : "false") << ", \"uploaded\": " << pass.uploaded
            << ", \"waiting\": " << pass.waiting << ", \"set_aside\": " << pass.setAside
            << ", \"error\": " << (pass.ok ? std::string("null") : jsonString(pass.error)) << "}\n";
    } else if (pass.ok) {
        out << "已上传 " << pass.uploaded << " 次运行；还等待上传的：" << pass.waiting << "。\n";
    }
    // Runs set aside are listed whether or not the pass succeeded; the JSON carries them as a
    // count.
    if (!json) {
        for (const auto& r : status.setAside) {
            out << "已搁置：运行 " << r.runId << "（" << r.startedLocal << " 开始）：" << r.reason
                << (r.serverText.empty() ? "" : "（服务器：" + r.serverText + "）") << "\n";
        }
    }
    // With --json a failure is told twice, in the object's error on `out` and here on `err`.
    if (!pass.ok) {
        err << "tiltcal-records: 上传失败（记录留在本工位，稍后再传）：" << pass.error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int stationsOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    return withSession(api, server, r, [&](line_server::ServerSession& conn) {
        std::vector<line_server::StationSummary> stations;
        if (!conn.stations(stations)) {
            return failedServer(r.err, conn);
        }
        printStations(r.out, stations, r.json);
        // An empty listing is still printed, as "[]" or the bare heads, but exits 1.
        return stations.empty() ? 1 : 0;
    });
}

int syncOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    // Tested here because run() sends this command to askServer, past the same test in askStation.
    if (r.database.empty()) {
        return noDatabase(r.err, r.whyNoDatabase);
    }
    return syncNow(api, r.database, server, r.json, r.out, r.err);
}

int migrateOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    return withSession(api, server, r, [&](line_server::ServerSession& conn) {
        const line_server::ServerMigrationOutcome o = conn.migrate();
        if (!o.ok) {
            r.err << "tiltcal-records: 升级线路服务器失败（未改动任何表）：" << o.error << "\n";
            return 1;
        }
        // Equal versions mean nothing had to be done; this too exits 0, so migrate can be
        // repeated.
        if (o.from == o.to) {
            r.out << "线路服务器已是版本 " << o.to << "（本程序需要 " << conn.schemaVersion()
                  << "），无需升级。\n";
        } else {
            r.out << "线路服务器已从版本 " << o.from << " 升级到 " << o.to << "。\n";
        }
        return 0;
    });
}

int bindOnServer(const line_server::Api& api, const std::string& server, const Request& r) {
    return withSession(api, server, r, [&](line_server::ServerSession& conn) {
        // Both dereferences rest on needsLoginAndStation, which run() calls through the command's
        // row first.
        const std::string login = *r.args.value("--login");
        const std::string station = *r.args.value("--station-id");
        if (!conn.bindLogin(login, station)) {
            return failedServer(r.err, conn);
        }
        r.out << "登录名 " << login << " 已绑定到工位号 " << station
              << "；它只能上传这个工位的记录。\n";
        return 0;
    });
}

}  // namespace tiltcal::recordscli
