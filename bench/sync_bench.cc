// Online sync end to end, handled in process by the service (JSON in, JSON
// out) with real git against a bare repository on disk:
//
//   BM_Submit1000Records      POST /api/sync/submit of 1,000 local ledger
//                             records as one batch (1,000 event files, one
//                             commit, fetch, rebase, push, one ledger rewrite)
//   BM_Intake1000Into100k     POST /api/git-sync/events taking 1,000 remote
//                             events into a ledger of 100,000 records (list and
//                             read the files, mark them read, append)
//   BM_TakeIn1000Into100k     the intake alone: one read of the ledger for the
//                             known event ids, then 1,000 appends
//
// Every iteration starts from the same files (copying is not timed).
//   sync_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/service.h"
#include "bench_dir.h"
#include "platform/ids.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/settings.h"
#include "warehouse/exchange/sync_ledger.h"

namespace {

namespace fs = std::filesystem;
using qb::Json;

// Doubles as the expected result: both the submit and the intake runs report an error unless
// exactly this many records go through.
constexpr size_t RECORDS = 1000;
constexpr size_t BIG_LEDGER = 100000;

// Runs a shell command and aborts the whole program on any non-zero status, so no timing is ever
// taken on top of a half-built repository.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

using qb::bench::BenchDir;

// Builds one withdrawal of 1 to 3 detail rows, each taking 2 pieces, with total_delta kept equal
// to the sum of the row deltas. For i = 4 there are 1 + 4 % 3 = 2 rows and the total is -4. The
// origin "remote" gives a record with an event_id and no undo_id; other origins give a pending
// record with an undo_id and an empty event_id.
Json withdraw_record(size_t i, const std::string& origin) {
  Json details = Json::array();
  for (size_t d = 0; d < 1 + i % 3; ++d) {
    details.push_back(Json{{"row", d},
                           {"name", "RC0603FR-07" + std::to_string(i % 997) + "KL"},
                           {"taken", 2},
                           {"delta", -2},
                           {"quantity_before", 100},
                           {"quantity_after", 98},
                           {"subcat", "贴片电阻"}});
  }
  bool remote = origin == "remote";
  return Json{{"record_id", qb::short_id("ledger-")},
              {"time", "2026-12-01T10:00:00+08:00"},
              {"action", "取出"},
              {"operator", remote ? "bob" : ""},
              {"reason", "库存取出"},
              {"source", remote ? "sync" : "withdraw"},
              {"undo_id", remote ? "" : qb::short_id("undo-")},
              {"event_id", remote ? "evt-old-" + std::to_string(i) : ""},
              {"origin", origin},
              {"sync_status", remote ? "remote" : "pending"},
              {"total_delta", -2 * static_cast<long long>(1 + i % 3)},
              {"details", details}};
}

// Replaces the ledger with count records, one JSON document per line. With remote_every = 10 the
// records 0, 10, 20 and so on are remote; 0 makes them all local, and the test for it comes first
// so that the modulo never divides by zero.
void write_ledger(const fs::path& data_dir, size_t count, size_t remote_every) {
  fs::create_directories(data_dir);
  std::ofstream out(qb::warehouse::ledger::ledger_path(data_dir));
  for (size_t i = 0; i < count; ++i) {
    out << qb::dump_json(
               withdraw_record(i, remote_every && i % remote_every == 0 ? "remote" : "local"))
        << "\n";
  }
}

// One app directory with its own settings and service, so that two of them can share a remote the
// way two machines would.
struct Installation {
  fs::path app;
  std::unique_ptr<qb::app::Service> service;
  fs::path data() const { return app / "data"; }

  Installation(const fs::path& app_dir, const std::string& remote, const fs::path& copy,
               const fs::path& askpass)
      : app(app_dir) {
    fs::create_directories(app_dir);
    // Written before the service is constructed, so the git settings are already on disk when it
    // starts.
    qb::warehouse::save_settings(app_dir,
                                 Json{{"sync_provider", "git"},
                                      {"git_sync",
                                       {{"enabled", true},
                                        {"remote_url", remote},
                                        {"local_dir", copy.string()},
                                        {"branch", "main"},
                                        {"events_dir", "events"},
                                        {"username", "bench"}}}},
                                 nullptr);
    qb::app::ServiceConfig config;
    config.app_dir = app_dir;
    config.git.askpass = askpass;
    service = std::make_unique<qb::app::Service>(config);
  }

  // Returns the reply body without looking at the status; callers have to check "ok" or the counts
  // themselves.
  Json post(const std::string& path, const Json& body) {
    qb::app::Request r;
    r.method = "POST";
    r.path = path;
    r.headers.emplace("Host", "127.0.0.1:5000");
    r.headers.emplace("Content-Type", "application/json");
    r.body = qb::dump_json(body);
    return service->handle(std::move(r)).json_body();
  }
};

// A bare repository with one commit on main.
void make_bare(const fs::path& root, const fs::path& bare) {
  // The bare path must be absolute: the clone runs after the cd, so a relative one would end up
  // inside the seed and be deleted with it.
  fs::path seed = root / "seed";
  // Identity and signing are set on the command line, so the commit does not depend on the git
  // configuration of the user. The && chain lets a failure in any step reach sh().
  sh("git init -q -b main '" + seed.string() + "' && cd '" + seed.string() +
     "' && echo sync > README && git add README && git -c user.name=b -c user.email=b@b "
     "-c commit.gpgsign=false commit -q -m init && git clone -q --bare . '" +
     bare.string() + "'");
  fs::remove_all(seed);
}

fs::path askpass_beside(const char* argv0) {
  return fs::absolute(argv0).parent_path() / "quillbin-askpass";
}
// Benchmark functions receive only their state, so the path is handed over here; main sets it
// before any Installation is built.
fs::path g_askpass;

void BM_Submit1000Records(benchmark::State& state) {
  BenchDir dir("qb-sync-bench");
  make_bare(dir.path(), dir.path() / "template.git");
  const fs::path bare = dir.path() / "remote.git", copy = dir.path() / "copy";
  Installation inst(dir.path() / "app", "file://" + bare.string(), copy, g_askpass);
  write_ledger(dir.path() / "ledger-template", RECORDS, 0);
  for (auto _ : state) {
    state.PauseTiming();
    // A submit pushes to the remote and rewrites the ledger, so remote, working copy and ledger
    // are all put back. The remote returns at the same path because the saved settings point
    // there.
    fs::remove_all(bare);
    fs::remove_all(copy);
    sh("cp -r '" + (dir.path() / "template.git").string() + "' '" + bare.string() + "'");
    fs::copy_file(dir.path() / "ledger-template" / "ledger.jsonl", inst.data() / "ledger.jsonl",
                  fs::copy_options::overwrite_existing);
    // Runs after the remote is back in place and while the clock is stopped, so connecting the
    // missing working copy is not counted as submit time.
    if (!inst.post("/api/git-sync/check", Json::object())["ok"].get<bool>()) std::abort();
    state.ResumeTiming();
    Json r = inst.post("/api/sync/submit", Json::object());
    if (!r["ok"].get<bool>() || r["submitted"] != RECORDS) {
      state.SkipWithError(r.dump().c_str());
      // Leaving the loop early is allowed here because SkipWithError has already marked the run as
      // failed.
      break;
    }
  }
}
// Wall-clock time, because work done in git processes or spent waiting for the disk would not show
// in the CPU time of this thread.
BENCHMARK(BM_Submit1000Records)->Unit(benchmark::kMillisecond)->UseRealTime();

// A remote holding 1,000 events of another installation, a working copy that
// has fetched them, and a 100,000-record ledger (a tenth of it remote).
struct IntakeFixture {
  BenchDir dir{"qb-sync-bench"};
  std::unique_ptr<Installation> inst;
  fs::path ledger_template;
  fs::path copy;
  Json events;  // the same events as read, for the intake alone
};

// Built once, by whichever intake benchmark runs first. The order matters: another installation
// submits its 1,000 records first, and only then does the measured one check the remote and read
// the events.
const IntakeFixture& intake_fixture() {
  static IntakeFixture* f = [] {
    auto* fx = new IntakeFixture;
    const fs::path bare = fx->dir.path() / "remote.git";
    make_bare(fx->dir.path(), bare);
    Installation other(fx->dir.path() / "other", "file://" + bare.string(),
                       fx->dir.path() / "other-copy", g_askpass);
    write_ledger(other.data(), RECORDS, 0);
    if (!other.post("/api/git-sync/check", Json::object())["ok"].get<bool>()) std::abort();
    if (!other.post("/api/sync/submit", Json::object())["ok"].get<bool>()) std::abort();

    fx->copy = fx->dir.path() / "copy";
    fx->inst = std::make_unique<Installation>(fx->dir.path() / "app", "file://" + bare.string(),
                                              fx->copy, g_askpass);
    fx->ledger_template = fx->dir.path() / "ledger-template";
    write_ledger(fx->ledger_template, BIG_LEDGER, 10);
    if (!fx->inst->post("/api/git-sync/check", Json::object())["ok"].get<bool>()) std::abort();
    // mark_read is false because this read only collects the events for the intake alone.
    fx->events = fx->inst->post("/api/git-sync/events", Json{{"mark_read", false}})["events"];
    if (fx->events.size() != RECORDS) std::abort();
    return fx;
  }();
  return *f;
}

// Undoes an intake on disk: the template replaces the grown ledger, and the state file goes so
// that the events count as unread again. Removing a file that does not exist is no error, which
// covers the first iteration.
void restore(const IntakeFixture& f) {
  fs::create_directories(f.inst->data());
  fs::copy_file(f.ledger_template / "ledger.jsonl", f.inst->data() / "ledger.jsonl",
                fs::copy_options::overwrite_existing);
  fs::remove(f.copy / "sync_state.json");
}

void BM_Intake1000Into100k(benchmark::State& state) {
  const IntakeFixture& f = intake_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    restore(f);
    state.ResumeTiming();
    Json r = f.inst->post("/api/git-sync/events", Json::object());
    if (r["ledger_applied"] != RECORDS) {
      // Cut to 300 characters to keep the error message readable if the reply is long.
      state.SkipWithError(r.dump().substr(0, 300).c_str());
      break;
    }
  }
}
BENCHMARK(BM_Intake1000Into100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TakeIn1000Into100k(benchmark::State& state) {
  const IntakeFixture& f = intake_fixture();
  for (auto _ : state) {
    state.PauseTiming();
    restore(f);
    state.ResumeTiming();
    // Inside the timed part on purpose: scanning the 100,000 records for known ids belongs to the
    // cost of an intake.
    qb::warehouse::sync_ledger::KnownEvents known =
        qb::warehouse::sync_ledger::known_events(f.inst->data());
    if (qb::warehouse::sync_ledger::take_in(f.inst->data(), f.events, known) != RECORDS) {
      state.SkipWithError("not every event was taken in");
      break;
    }
  }
}
BENCHMARK(BM_TakeIn1000Into100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks run, since each Installation copies the path into its service
  // configuration.
  g_askpass = askpass_beside(argv[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
