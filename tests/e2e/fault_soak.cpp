// fault-soak: uploads files of random sizes with the built uploader through a
// fault-injecting proxy (support/fault_proxy.h) in front of the blob storage
// emulator, checks every run's outcome, and ends with a table.
//
//   fault-soak --state FILE --program PATH [--runs N] [--seed S] [--first K]
//              [--fault-rate R] [--max-size BYTES]
//              [--link-program PATH [--stall-limit SECONDS] [--outage-rate R]]
//              [--plan-only]
//
// --plan-only prints each run's plan (size, kind of run, the faults its
// requests meet while each try that fails is followed by the next) and runs
// nothing: for choosing a seed that meets the faults a short soak should.
//
// With --link-program (soak-uploader: the program with a stall limit of the
// soak's choosing) the proxy plays a poor link too. Each run is then one of
// two kinds. A link run uses the link program with a stall limit of
// --stall-limit seconds (default 10), and its requests meet the link faults
// sized by that limit (slow drains, dripped heads, reads stopped beyond the
// limit) as well as the service's. An outage run (--outage-rate of the runs,
// default 0.15) uses the program itself, with its own limits, and its link
// goes down for 20 to 60 s once, when one chosen request arrives; it meets
// the service's faults as well.
//
// scripts/soak.sh builds it, starts the emulator and runs it. Run K of seed S
// is the same file and the same fault plan whatever runs come before it, so
// `--first K --runs 1 --seed S` replays it. Exit status 0 when every run kept
// the rules below, 1 on any violation, 2 on a usage or set-up error.
//
// After every run, one of these must hold:
//   - exit 0, the success line alone on standard error, and the container
//     holds exactly one blob, whose SHA-256 is the file's;
//   - exit 1, exactly one failure line ("Uploading blob: ..."), nothing
//     committed, and a cause the proxy gave: the early 403 (shown with its
//     error code) or an operation whose four tries all failed (shown with
//     the fault of its last try: the service's error code, the stall, or a
//     connection's failure).
// In every run the SAS signature shows nowhere in the output, and the run
// takes no longer than the retry rules allow for the faults it met (see
// time_bound). A run that exits 0 has reset every connection on which the
// link stopped beyond the stall limit (a cut try must not leave its
// connection draining), and gave up no try whose link kept moving (a slow
// drain, a dripped head) before its answer.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "azurite_client.h"
#include "cli/upload_settings.h"
#include "fake_service.h"
#include "fault_proxy.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using fendrel::test::Fault;
using fendrel::test::FaultKind;
using fendrel::test::FaultRecord;

constexpr std::int64_t kMiB = 1024 * 1024;

// ---- Time bound -------------------------------------------------------------

// A run without faults: start-up, the identifier, the commit, on a machine
// shared with other work; and the upload itself at 2 MiB/s or better.
constexpr double kBaseSeconds = 10;
constexpr double kSecondsPerMiB = 0.5;

// The longest wait the uploader's retry rules allow after failed try `n`:
// (2^n - 1) x 4 s, times at most 1.3, capped at 120 s.
double longest_backoff(int n) { return std::min(120.0, static_cast<double>((std::int64_t{1} << n) - 1) * 4.0 * 1.3); }

// What one request's fault may add to a run: the wait before the next try
// (the Retry-After value as given, else the longest back-off of that try),
// the stall, the drip, the early 403's hold, the slow drain, the outage. A
// link stopped beyond the stall limit costs the limit (and the second in
// which the uploader notices) before the wait. A request the proxy counts as
// the fourth or later may be only the third to the uploader, when libcurl
// resent a request on a fresh connection by itself, so it is allowed the
// third try's wait.
double seconds_added(const FaultRecord& r, double stall_limit) {
  const Fault& f = r.fault;
  const double duration = std::chrono::duration<double>(f.duration).count();
  switch (f.kind) {
    case FaultKind::kNone: return 0;
    case FaultKind::kStall:
    case FaultKind::kSlowDrip:
    case FaultKind::kEarly403:
    case FaultKind::kSlowDrain:
    case FaultKind::kDrippedHead:
    case FaultKind::kLinkDown: return duration;
    case FaultKind::kStopReading: return stall_limit + 1 + longest_backoff(std::min(r.attempt, 3));
    case FaultKind::kStatus500RetryAfter:
    case FaultKind::kStatus503RetryAfter: return f.retry_after_seconds;
    default: return longest_backoff(std::min(r.attempt, 3));
  }
}

// The bound of one run: a run without faults, plus what each fault may add.
// Concurrent operations wait side by side, so the sum is an upper bound.
double time_bound(std::int64_t size, const std::vector<FaultRecord>& records, double stall_limit) {
  double bound = kBaseSeconds + kSecondsPerMiB * static_cast<double>(size) / kMiB;
  for (const auto& r : records) bound += seconds_added(r, stall_limit);
  return bound;
}

// ---- The plan of one run ----------------------------------------------------

struct RunPlan {
  std::int64_t size = 0;
  std::uint64_t fault_seed = 0;
  std::uint64_t content_seed = 0;
  // With link faults: whether the run is an outage run, which request takes
  // the link down, and for how long.
  bool outage = false;
  std::string outage_operation;
  std::chrono::milliseconds outage_duration{0};
};

// Sizes lean towards the edges where the upload changes its ways: empty,
// tiny, around one block (1 MiB), whole 2 MiB blocks, the switch to 2 MiB
// blocks and two at a time above 16 MiB, and the largest size.
RunPlan plan_run(std::uint64_t seed, int run, std::int64_t max_size, double outage_rate) {
  std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                    static_cast<std::uint32_t>(run)};
  std::mt19937_64 rng(seq);
  auto between = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  RunPlan p;
  switch (between(0, 6)) {
    case 0: p.size = 0; break;
    case 1: p.size = between(1, 4096); break;
    case 2: p.size = kMiB + between(-2, 2); break;
    case 3: p.size = 2 * kMiB * between(1, 8) + between(-1, 1); break;
    case 4: p.size = 16 * kMiB + between(-1, 1); break;
    case 5: p.size = between(0, max_size); break;
    default: p.size = max_size; break;
  }
  p.size = std::min(p.size, max_size);
  p.fault_seed = rng();
  p.content_seed = rng();
  // Drawn after the rest, so that a seed's sizes and faults stay the same
  // with or without outages.
  p.outage = std::uniform_real_distribution<double>(0, 1)(rng) < outage_rate;
  if (p.outage) {
    const std::int64_t block_size = fendrel::choose_upload_settings(p.size).value().block_size;
    const std::int64_t blocks = (p.size + block_size - 1) / block_size;
    const std::int64_t at = between(0, blocks);
    p.outage_operation = at == blocks ? "block list" : "block " + std::to_string(at);
    p.outage_duration = std::chrono::milliseconds(between(20'000, 60'000));
  }
  return p;
}

void write_random_file(const fs::path& path, std::int64_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(data.data() + i, &x, std::min<std::size_t>(8, data.size() - i));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// ---- Checks -----------------------------------------------------------------

struct Violation {
  std::string text;
};

enum class Outcome { kUploaded, kFailedOnEarly403, kFailedAfterFourTries, kViolation };

std::string_view outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kUploaded: return "uploaded, blob identical";
    case Outcome::kFailedOnEarly403: return "failed on the early 403";
    case Outcome::kFailedAfterFourTries: return "failed after four failed tries";
    case Outcome::kViolation: return "violation";
  }
  return "?";
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pieces of the signature that any echo of it carries, in whatever encoding:
// its runs of letters and digits of 8 or more characters (base64 text keeps
// them as they are, between the + / = that encodings change).
std::vector<std::string> signature_pieces(const std::string& url) {
  const std::string sig = percent_decode(url.substr(url.find("sig=") + 4));
  std::vector<std::string> pieces;
  std::string run;
  for (char c : sig + "+") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      run += c;
      continue;
    }
    if (run.size() >= 8) pieces.push_back(run);
    run.clear();
  }
  return pieces;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

struct RunResult {
  Outcome outcome = Outcome::kUploaded;
  std::vector<Violation> violations;
};

struct RunFacts {
  std::int64_t size = 0;
  std::string file_sha256;
  std::string file_name;
  std::string url;
  fendrel::test::ProgramResult program;
  double seconds = 0;
  double bound = 0;
  double stall_limit = 0;  // seconds
  std::vector<FaultRecord> records;
  std::vector<std::string> blobs;               // committed blob names
  std::optional<std::string> only_blob_sha256;  // when exactly one
};

// The part of the failure line that names a fault of kind `kind`: the
// service's error code, or the stall; empty for the faults of a connection
// (resets, a cut answer), whose wording is libcurl's, and which must then
// show no service error code.
std::string failure_text_of(FaultKind kind, double stall_limit) {
  switch (kind) {
    case FaultKind::kStatus500:
    case FaultKind::kStatus500RetryAfter: return "(ErrorCode=InternalError)";
    case FaultKind::kStatus503:
    case FaultKind::kStatus503RetryAfter: return "(ErrorCode=ServerBusy)";
    case FaultKind::kStopReading:
      return fmt::format("connection stalled: nothing sent or received for {:g} seconds", stall_limit);
    default: return "";
  }
}

RunResult judge(const RunFacts& f) {
  RunResult r;
  std::vector<Violation>& v = r.violations;
  const auto& p = f.program;

  bool early_403 = false;
  std::string refused;       // the request refused early, and how its connection ended
  bool lost_commit = false;  // the emulator committed, the answer was cut on its way
  std::map<std::string, int> failed_tries;
  bool four_failed = false;
  // What the failure line may show when an operation failed four times: the
  // text of a fault that ended a fourth (or later) try of it.
  std::vector<std::string> last_try_texts;
  for (const auto& rec : f.records) {
    if (p.exit_status == 0 && rec.fault.kind == FaultKind::kStopReading && !rec.reset_by_uploader) {
      v.push_back(
          {fmt::format("{} (try {}): the link stopped beyond the stall limit and the try was given up, but "
                       "its connection was not reset",
                       rec.operation, rec.attempt)});
    }
    if (p.exit_status == 0 && (rec.fault.kind == FaultKind::kSlowDrain || rec.fault.kind == FaultKind::kDrippedHead) &&
        !rec.answered) {
      v.push_back({fmt::format("{} (try {}): the link kept moving ({}), but the try was given up before its answer",
                               rec.operation, rec.attempt, fendrel::test::fault_name(rec.fault.kind))});
    }
    if (rec.fault.kind == FaultKind::kEarly403 && !early_403) {
      early_403 = true;
      refused = fmt::format("{} (try {}) was refused with an early 403 and the connection {}", rec.operation,
                            rec.attempt, rec.fault.reset ? "reset" : "closed for sending, the body left unread");
    }
    lost_commit = lost_commit || (rec.operation == "block list" && rec.upstream_status == 201 &&
                                  rec.fault.kind == FaultKind::kTruncatedResponse);
    if (fendrel::test::fails_the_try(rec.fault.kind) && rec.fault.kind != FaultKind::kEarly403 &&
        ++failed_tries[rec.operation] >= 4) {
      four_failed = true;
      last_try_texts.push_back(failure_text_of(rec.fault.kind, f.stall_limit));
    }
  }

  // The program's text as the soak shows it: the signature (of a throw-away
  // emulator SAS, but still) never repeated.
  const std::vector<std::string> pieces = signature_pieces(f.url);
  auto excerpt = [&](const std::string& text) {
    std::string line = first_line(text);
    for (const std::string& piece : pieces) {
      for (std::size_t at; (at = line.find(piece)) != std::string::npos;) line.replace(at, piece.size(), "<sig>");
    }
    return line;
  };
  for (const auto& [stream, text] : {std::pair{"standard output", &p.out}, std::pair{"standard error", &p.err}}) {
    if (std::ranges::any_of(pieces, [&](const std::string& piece) { return text->find(piece) != std::string::npos; })) {
      v.push_back({fmt::format("the SAS signature shows on {}", stream)});
    }
  }
  if (p.timed_out) {
    v.push_back({fmt::format("did not end; killed after {:.0f} s (bound {:.1f} s)", f.seconds, f.bound)});
  } else if (f.seconds > f.bound) {
    v.push_back({fmt::format("took {:.1f} s, longer than its bound of {:.1f} s", f.seconds, f.bound)});
  }

  static const std::regex kSuccessLine(
      "Upload complete; tell support the following upload identifier: \"([a-z2-7]{10})\"\n");
  std::smatch m;
  if (p.exit_status == 0) {
    if (!std::regex_match(p.err, m, kSuccessLine)) {
      v.push_back({"exit 0, but standard error is not the success line alone: " + excerpt(p.err)});
    } else if (f.blobs != std::vector<std::string>{m[1].str() + "/" + f.file_name}) {
      v.push_back({fmt::format("exit 0, but the container holds {} blob(s), not just {}/{}", f.blobs.size(), m[1].str(),
                               f.file_name)});
    } else if (f.only_blob_sha256 != f.file_sha256) {
      v.push_back({"exit 0, but the blob's SHA-256 differs from the file's"});
    }
    if (early_403) v.push_back({"exit 0, although " + refused});
    if (v.empty()) r.outcome = Outcome::kUploaded;
  } else if (p.exit_status == 1) {
    const std::string prefix = "Uploading blob: ";
    const std::size_t lines = static_cast<std::size_t>(std::count(p.err.begin(), p.err.end(), '\n'));
    if (!p.err.starts_with(prefix) || p.err.find("Uploading blob:", 1) != std::string::npos ||
        p.err.find("Upload complete") != std::string::npos || lines == 0) {
      v.push_back({"exit 1, but standard error is not one failure line: " + excerpt(p.err)});
    }
    if (!f.blobs.empty() && !lost_commit) {
      v.push_back({fmt::format("exit 1, but {} blob(s) committed", f.blobs.size())});
    }
    const bool shows_403 = first_line(p.err).find(fmt::format("RESPONSE ERROR (ErrorCode={}) =====",
                                                              fendrel::test::kEarly403ErrorCode)) != std::string::npos;
    if (early_403 && shows_403) {
      if (v.empty()) r.outcome = Outcome::kFailedOnEarly403;
    } else if (four_failed) {
      // The failure (a transport failure takes more than one line).
      const std::string& text = p.err;
      const bool shows_a_last_fault = std::ranges::any_of(last_try_texts, [&](const std::string& shown) {
        return shown.empty() ? text.find("ErrorCode=") == std::string::npos : text.find(shown) != std::string::npos;
      });
      if (!shows_a_last_fault) {
        v.push_back(
            {"exit 1 after four failed tries, but the failure shows no fault of a last try: " + excerpt(p.err)});
      }
      if (v.empty()) r.outcome = Outcome::kFailedAfterFourTries;
    } else if (early_403) {
      v.push_back({refused + ", but the failure shown is not that 403: " + excerpt(p.err)});
    } else {
      v.push_back({"exit 1, although no operation failed four times: " + excerpt(p.err)});
    }
  } else {
    v.push_back(
        {p.signal != 0 ? fmt::format("ended by signal {}", p.signal) : fmt::format("exit status {}", p.exit_status)});
  }
  return r;
}

// ---- Options ----------------------------------------------------------------

struct Options {
  std::string state_file;
  std::string program;
  int runs = 20;
  std::uint64_t seed = 0;
  bool seed_given = false;
  int first = 1;
  double fault_rate = 1.0 / 6;
  std::int64_t max_size = 40'000'000;
  std::string link_program;  // empty: no link faults
  double stall_limit_seconds = 10;
  double outage_rate = 0.15;
  bool plan_only = false;
  // The options above that a replay must repeat, as given.
  std::string replay_options;
};

int usage() {
  std::fputs(
      "usage: fault-soak --state FILE --program PATH [--runs N] [--seed S] [--first K]\n"
      "                  [--fault-rate R] [--max-size BYTES]\n"
      "                  [--link-program PATH [--stall-limit SECONDS] [--outage-rate R]]\n"
      "                  [--plan-only]\n",
      stderr);
  return 2;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i] == "--plan-only") {
        o.plan_only = true;
        continue;
      }
      if (i + 1 >= a.size()) return std::nullopt;
      const std::string& k = a[i];
      const std::string& val = a[++i];
      if (k == "--state") o.state_file = val;
      else if (k == "--program") o.program = val;
      else if (k == "--runs") o.runs = std::stoi(val);
      else if (k == "--seed") {
        o.seed = std::stoull(val);
        o.seed_given = true;
      } else if (k == "--first") o.first = std::stoi(val);
      else if (k == "--fault-rate") o.fault_rate = std::stod(val);
      else if (k == "--max-size") o.max_size = std::stoll(val);
      else if (k == "--link-program") o.link_program = val;
      else if (k == "--stall-limit") o.stall_limit_seconds = std::stod(val);
      else if (k == "--outage-rate") o.outage_rate = std::stod(val);
      else return std::nullopt;
      if (k == "--fault-rate" || k == "--max-size" || k == "--stall-limit" || k == "--outage-rate") {
        o.replay_options += " " + k + " " + val;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (o.state_file.empty() || o.program.empty() || o.runs < 1 || o.first < 1 || o.max_size < 0 ||
      o.stall_limit_seconds < 1) {
    return std::nullopt;
  }
  if (o.link_program.empty()) o.outage_rate = 0;
  return o;
}

// The faults of one run as the plan gives them: every operation's tries in
// turn, each failed try followed by the next, up to four.
void print_plan(int run, const RunPlan& plan, bool link_run, const fendrel::test::FaultPlan& fault_plan) {
  const std::int64_t block_size = fendrel::choose_upload_settings(plan.size).value().block_size;
  const std::int64_t blocks = (plan.size + block_size - 1) / block_size;
  std::string kinds;
  for (std::int64_t b = 0; b <= blocks; ++b) {
    const std::string operation = b == blocks ? "block list" : "block " + std::to_string(b);
    for (int attempt = 1; attempt <= 4; ++attempt) {
      const Fault fault = fault_plan(operation, attempt);
      if (fault.kind == FaultKind::kNone) break;
      kinds += fmt::format(" {}({}#{} {}ms)", fendrel::test::fault_name(fault.kind), operation, attempt,
                           fault.duration.count());
      if (!fendrel::test::fails_the_try(fault.kind)) break;
    }
  }
  fmt::print("plan run {:>3}: {:>8} bytes, {}; faults:{}\n", run, plan.size,
             link_run ? "link run" : (plan.outage ? "outage run" : "run"), kinds.empty() ? " none" : kinds);
}

int port_of(const std::string& endpoint) {  // http://127.0.0.1:PORT/devstoreaccount1
  const auto colon = endpoint.rfind(':');
  return std::stoi(endpoint.substr(colon + 1, endpoint.find('/', colon) - colon - 1));
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) return usage();
  Options& o = *options;
  if (!o.seed_given) o.seed = std::random_device{}() * 0x100000000ULL + std::random_device{}();
  auto state = fendrel::azurite::read_state(o.state_file);
  if (!state) {
    fmt::print(stderr, "fault-soak: {}\n", state.error().text());
    return 2;
  }
  const fendrel::azurite::Client emulator(state->http_endpoint);
  const int emulator_port = port_of(state->http_endpoint);
  const std::string proxy_prefix = "http://127.0.0.1:";
  char dir_template[] = "/tmp/fendrel-soak-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 2;
  const fs::path dir = dir_template;

  fmt::print("fault soak: seed {}, runs {} to {}, faults on {:.0f} % of requests, files up to {} bytes\n", o.seed,
             o.first, o.first + o.runs - 1, o.fault_rate * 100, o.max_size);
  if (!o.link_program.empty()) {
    fmt::print("link faults: a stall limit of {} s in link runs; outages in {:.0f} % of runs\n", o.stall_limit_seconds,
               o.outage_rate * 100);
  }
  std::fflush(stdout);

  const auto soak_started = std::chrono::steady_clock::now();
  std::map<FaultKind, int> faults;
  std::map<Outcome, int> outcomes;
  int requests = 0, violations = 0, link_runs = 0, outage_runs = 0;
  int long_drains = 0;  // slow drains that outlasted the stall limit
  double worst_ratio = 0;
  int worst_run = 0;
  double worst_seconds = 0, worst_bound = 0;

  for (int run = o.first; run < o.first + o.runs; ++run) {
    const RunPlan plan = plan_run(o.seed, run, o.max_size, o.outage_rate);
    // A link run's program and plan, or the program's own in an outage run
    // and in a soak without link faults.
    const bool link_run = !o.link_program.empty() && !plan.outage;
    const auto stall_limit = std::chrono::milliseconds(
        link_run ? static_cast<std::int64_t>(o.stall_limit_seconds * 1000) : std::int64_t{120'000});
    fendrel::test::FaultPlan fault_plan =
        link_run ? fendrel::test::random_fault_plan(plan.fault_seed, o.fault_rate, stall_limit)
                 : fendrel::test::random_fault_plan(plan.fault_seed, o.fault_rate);
    if (plan.outage) {
      fault_plan = [base = std::move(fault_plan), plan](const std::string& operation, int attempt) {
        if (operation != plan.outage_operation || attempt != 1) return base(operation, attempt);
        Fault down;
        down.kind = FaultKind::kLinkDown;
        down.duration = plan.outage_duration;
        return down;
      };
    }
    if (o.plan_only) {
      print_plan(run, plan, link_run, fault_plan);
      continue;
    }
    RunFacts f;
    f.size = plan.size;
    f.file_name = fmt::format("soak-{}.bin", run);
    const fs::path file = dir / f.file_name;
    write_random_file(file, plan.size, plan.content_seed);
    {
      std::ifstream in(file, std::ios::binary);
      f.file_sha256 = fendrel::test::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    const std::string container = fmt::format("soak-{}-{}", ::getpid(), run);
    if (auto created = emulator.create_container(container); !created) {
      fmt::print(stderr, "fault-soak: {}\n", created.error().text());
      return 2;
    }

    const auto started = std::chrono::steady_clock::now();
    {
      fendrel::test::FaultProxy proxy(emulator_port, fault_plan);
      f.url = emulator.container_url(container);
      f.url.replace(0, state->http_endpoint.find("/devstoreaccount1"), proxy_prefix + std::to_string(proxy.port()));
      fendrel::test::ProgramOptions run_options;
      for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                               "NO_PROXY", "no_proxy", "FENDRELUPLOAD_LOG"}) {
        run_options.env[name] = std::nullopt;
      }
      if (link_run) run_options.env["FENDREL_SOAK_STALL_LIMIT_MS"] = std::to_string(stall_limit.count());
      // Far beyond any bound that faults drawn at these rates reach.
      run_options.timeout = std::chrono::minutes(15);
      f.program = fendrel::test::run_program({link_run ? o.link_program : o.program, "--url", f.url, file.string()},
                                             run_options);
      f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      f.records = proxy.records();
    }
    f.stall_limit = std::chrono::duration<double>(stall_limit).count();
    f.bound = time_bound(f.size, f.records, f.stall_limit);
    auto blobs = emulator.list_blobs(container);
    if (!blobs) {
      fmt::print(stderr, "fault-soak: {}\n", blobs.error().text());
      return 2;
    }
    f.blobs = *blobs;
    if (f.blobs.size() == 1) {
      if (auto content = emulator.get_blob(container, f.blobs[0]))
        f.only_blob_sha256 = fendrel::test::sha256_hex(*content);
    }
    fs::remove(file);

    RunResult result = judge(f);
    std::string kinds;
    for (const auto& rec : f.records) {
      requests += 1;
      faults[rec.fault.kind] += 1;
      long_drains += rec.fault.kind == FaultKind::kSlowDrain && rec.drained_for > stall_limit ? 1 : 0;
      if (rec.fault.kind != FaultKind::kNone) {
        kinds += fmt::format(" {}({}#{})", fendrel::test::fault_name(rec.fault.kind), rec.operation, rec.attempt);
      }
    }
    for (const Violation& v : result.violations) {
      fmt::print("VIOLATION run {} (seed {}): {}\n  replay: scripts/soak.sh --first {}{} 1 {}\n", run, o.seed, v.text,
                 run, o.replay_options, o.seed);
    }
    if (!result.violations.empty()) result.outcome = Outcome::kViolation;
    link_runs += link_run ? 1 : 0;
    outage_runs += plan.outage ? 1 : 0;
    violations += result.violations.empty() ? 0 : 1;
    outcomes[result.outcome] += 1;
    if (f.seconds / f.bound > worst_ratio) {
      worst_ratio = f.seconds / f.bound;
      worst_run = run;
      worst_seconds = f.seconds;
      worst_bound = f.bound;
    }
    fmt::print("run {:>3}: {:>8} bytes, exit {}, {:5.1f} s of {:5.1f} s, {}{}; faults:{}\n", run, f.size,
               f.program.exit_status, f.seconds, f.bound, outcome_name(result.outcome),
               link_run ? ", link run" : (plan.outage ? ", outage run" : ""), kinds.empty() ? " none" : kinds);
    std::fflush(stdout);
  }
  fs::remove_all(dir);

  fmt::print("\nfault soak summary (seed {})\n", o.seed);
  fmt::print("  {:<34}{:>6}\n", "runs", o.runs);
  for (Outcome out :
       {Outcome::kUploaded, Outcome::kFailedOnEarly403, Outcome::kFailedAfterFourTries, Outcome::kViolation}) {
    fmt::print("    {:<32}{:>6}\n", outcome_name(out), outcomes[out]);
  }
  if (!o.link_program.empty()) {
    fmt::print("    {:<32}{:>6}\n", "link runs", link_runs);
    fmt::print("    {:<32}{:>6}\n", "outage runs", outage_runs);
  }
  fmt::print("  {:<34}{:>6}\n", "requests", requests);
  fmt::print("  {:<34}{:>6}\n", "faults injected", requests - faults[FaultKind::kNone]);
  for (FaultKind k : fendrel::test::kAllFaultKinds) {
    fmt::print("    {:<32}{:>6}\n", k == FaultKind::kNone ? "passed untouched" : fendrel::test::fault_name(k),
               faults[k]);
  }
  if (!o.link_program.empty()) fmt::print("  {:<34}{:>6}\n", "slow drains beyond the stall limit", long_drains);
  fmt::print("  {:<34}{:>6.1f}\n", "minutes in all",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - soak_started).count() / 60);
  fmt::print("  slowest against its bound: run {}, {:.1f} s of {:.1f} s ({:.0f} %)\n", worst_run, worst_seconds,
             worst_bound, worst_ratio * 100);
  if (violations > 0) {
    fmt::print("FAILED: {} run(s) with violations (seed {})\n", violations, o.seed);
    return 1;
  }
  fmt::print("OK\n");
  return 0;
}
