// SPDX-License-Identifier: MIT
#pragma once
// The commands of tiltcal-records, one function for each place a command is asked: the station
// database (AtStation) or the line server (OnServer). records_cli.cpp holds their table and does
// what every command shares (the parse, the checks of the options, the choice of database);
// the functions are in files by subject: run_commands.cpp (find, runs, show, export),
// check_commands.cpp (yield, certificate), station_commands.cpp (status, import, verify,
// retry), line_commands.cpp (stations, sync, migrate, bind).

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "check_commands.h"
#include "line_server/api.h"
#include "store/queries.h"
#include "store/store.h"

namespace tiltcal::recordscli {

/// The command line as parsed: the command, its operands, the options by their long name (a
/// switch with an empty value).
struct Parsed {
    std::string command;
    std::vector<std::string> operands;
    std::map<std::string, std::string> given;
    std::string error;  // a usage error, or empty
    bool has(const std::string& name) const { return given.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const {
        const auto it = given.find(name);
        return it == given.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

/// What a command is given once the options every command shares have been checked.
struct Request {
    const Parsed& args;
    store::RunFilter filter;             // --serial, --made, --from, --to, --station
    std::optional<std::string> verdict;  // --verdict as its key; none when not given or unknown
    std::string encoding;                // --encoding in lower case, "utf-8" when not given
    bool json = false;                   // --json
    std::filesystem::path database;      // --db, else the station's; empty: none
    const std::string& whyNoDatabase;    // why there is none
    std::ostream& out;
    std::ostream& err;
    const std::string& operand() const { return args.operands[0]; }
};

/// Asked of the station database, opened as the command's row says.
using AtStation = int (*)(store::RecordStore& db, const store::StoreStatus& opened,
                          const Request& r);
/// Asked of the line server `server` (a libpq connection string) through the loaded plugin.
using OnServer = int (*)(const line_server::Api& api, const std::string& server, const Request& r);

// Exit status 2 with the usage: a command line that is wrong.
int usage(std::ostream& err, const std::string& why);
// Exit status 1, each with its line on `err`.
int failedQuery(std::ostream& err, const store::SqlError& e);
int failedServer(std::ostream& err, const line_server::ServerSession& conn);
int noDatabase(std::ostream& err, const std::string& why);
int noSuchRun(const Request& r);  // show and certificate: no run of the operand

// run_commands.cpp
int findAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r);
int findOnServer(const line_server::Api& api, const std::string& server, const Request& r);
int runsAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r);
int runsOnServer(const line_server::Api& api, const std::string& server, const Request& r);
int showAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r);
int showOnServer(const line_server::Api& api, const std::string& server, const Request& r);
int exportAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r);
int exportOnServer(const line_server::Api& api, const std::string& server, const Request& r);

/// show and certificate: the run of the operand (none when there is no such run) and its
/// check, from either database. The exit status when the question failed (told on `err`).
std::optional<int> runAtStation(store::Connection& c, const Request& r,
                                std::optional<store::RunDetail>& run, RunChecks& checks);
std::optional<int> runOnServer(line_server::ServerSession& conn, const Request& r,
                               std::optional<store::RunDetail>& run, RunChecks& checks);

// check_commands.cpp
int yieldAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r);
int yieldOnServer(const line_server::Api& api, const std::string& server, const Request& r);
int certificateAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r);
int certificateOnServer(const line_server::Api& api, const std::string& server, const Request& r);

// station_commands.cpp
int statusAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r);
int importAtStation(store::RecordStore& db, const store::StoreStatus& opened, const Request& r);
int verifyAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r);
int retryAtStation(store::RecordStore& db, const store::StoreStatus&, const Request& r);

// line_commands.cpp
int stationsOnServer(const line_server::Api& api, const std::string& server, const Request& r);
int syncOnServer(const line_server::Api& api, const std::string& server, const Request& r);
int migrateOnServer(const line_server::Api& api, const std::string& server, const Request& r);
int bindOnServer(const line_server::Api& api, const std::string& server, const Request& r);

/// `ask` over a session of the line server; 1 with the reason when it cannot connect.
template <typename Ask>
int withSession(const line_server::Api& api, const std::string& server, const Request& r,
                Ask&& ask) {
    std::string why;
    const std::unique_ptr<line_server::ServerSession> conn = api.connect(server, why);
    if (!conn) {
        r.err << "tiltcal-records: " << why << "\n";
        return 1;
    }
    return ask(*conn);
}

}  // namespace tiltcal::recordscli
