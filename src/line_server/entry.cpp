// SPDX-License-Identifier: MIT
// The plugin's entry: the uploader and the records command's session behind api.h's table.
#include "line_server/pg.h"
#include "line_server/plugin.h"
#include "line_server/server_checks.h"
#include "line_server/server_queries.h"
#include "line_server/server_schema.h"
#include "line_server/uploader.h"

namespace tiltcal::line_server {

namespace {

// Puts the uploader and a query session behind one table of function pointers that the host
// program fetches through a single exported function. The host gets the table from
// tiltcal_line_server_api, then calls connect for a ServerSession or makeUploader for an
// UploadService. Session forwards its questions to the server functions, all on the one
// PgConnection it owns, and adds no locking of its own. The objects handed out run code of this
// plugin, so it must stay loaded until they are destroyed.
class Session final : public ServerSession {
  public:
    bool open(const std::string& conninfo) { return conn_.open(conninfo); }
    const std::string& error() const override {
        // Fetched anew from the connection at each call and kept in error_, so that a reference
        // can be returned; the next call overwrites the text behind an earlier reference.
        error_ = conn_.describedError();
        return error_;
    }
    bool findRuns(const store::RunFilter& f, std::vector<store::RunSummary>& out) override {
        return serverFindRuns(conn_, f, out);
    }
    bool listRuns(const store::RunFilter& f, std::vector<store::RunSummary>& out) override {
        return serverListRuns(conn_, f, out);
    }
    bool showRun(const std::string& id, std::optional<store::RunDetail>& out,
                 bool& ambiguous) override {
        return serverShowRun(conn_, id, out, ambiguous);
    }
    bool exportLines(const store::RunFilter& f,
                     const std::function<void(const store::ExportRow&)>& each) override {
        return serverExportLines(conn_, f, each);
    }
    bool stations(std::vector<StationSummary>& out) override { return serverStations(conn_, out); }
    ServerMigrationOutcome migrate() override { return migrateServer(conn_); }
    bool bindLogin(const std::string& login, const std::string& stationId) override {
        return serverBindLogin(conn_, login, stationId);
    }
    // Needs no connection, unlike the questions around it.
    int schemaVersion() const override { return serverSchemaVersion(); }
    bool checkOfRun(const std::string& runId, std::optional<store::CheckRunRow>& run,
                    std::vector<store::CheckLineRow>& lines) override {
        return serverCheckOfRun(conn_, runId, run, lines);
    }
    bool judgedRuns(const std::string& from, const std::string& to,
                    const std::optional<std::string>& station,
                    std::vector<store::JudgedRun>& out) override {
        return serverJudgedRuns(conn_, from, to, station, out);
    }
    bool lastIdentity(const std::string& runId, std::optional<store::RunIdentity>& out) override {
        return serverLastIdentity(conn_, runId, out);
    }

  private:
    PgConnection conn_;
    mutable std::string error_;
};

std::unique_ptr<UploadService> makeUploader(const UploaderConfig& config) {
    return std::make_unique<Uploader>(config);
}

std::unique_ptr<ServerSession> connect(const std::string& conninfo, std::string& error) {
    auto session = std::make_unique<Session>();
    if (!session->open(conninfo)) {
        // The text is copied out before the return destroys the session and its connection with
        // it.
        error = "无法连接线路服务器：" + session->error();
        return nullptr;
    }
    return session;
}

// The values follow the order of Api's fields, with the version first so that a loader can compare
// it before calling either pointer.
const Api kApi = {kApiVersion, &makeUploader, &connect};

}  // namespace

}  // namespace tiltcal::line_server

#ifdef _WIN32
#define TILTCAL_PLUGIN_EXPORT __declspec(dllexport)
#else
#define TILTCAL_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

// C linkage keeps the symbol's name unmangled, so it can be looked up by that plain name. The
// returned table is static: the caller must not free it.
extern "C" TILTCAL_PLUGIN_EXPORT const tiltcal::line_server::Api* tiltcal_line_server_api() {
    return &tiltcal::line_server::kApi;
}
