// Faults of the machine rather than of the data: a disk that fills up during a run. Whatever the room
// left, a run either completes with status 0 and whole files, or fails with status 2 naming every
// file that could not be written, and what it wrote is the beginning of what a complete run writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mesh.hpp"
#include "support/e2e.hpp"

namespace keldron::test {
namespace {

namespace fs = std::filesystem;

fs::path make_temp_dir(const char* what) { return new_temp_dir(std::string("keldron-") + what); }

struct Outcome {
  int status = -1;
  std::string stderr_text;
  std::map<std::string, std::string> files;  // outputs of the run, POSTOUT.TXT's seconds masked
  std::size_t bytes = 0;                     // what the outputs take on the disk
};

// Runs keldron in `dir` (which holds the inputs) with `env` before the command and `args` after it.
Outcome run_in(const fs::path& dir, const fs::path& out_dir, const std::string& env, const std::string& args = "") {
  {
    std::ofstream(out_dir / "replies") << "case.dat\ncase.prn\n";
  }
  const std::string cmd = "cd '" + dir.string() + "' && " + env + " timeout 120 '" + KELDRON_EXE + "' " + args + " < '" +
                          (out_dir / "replies").string() + "' > '" + (out_dir / "console").string() + "' 2> '" +
                          (out_dir / "stderr").string() + "'";
  const int s = std::system(cmd.c_str());
  Outcome o;
  o.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  o.stderr_text = read_file(out_dir / "stderr");
  for (const char* name : {"case.prn", "POSTOUT.TXT", "RESULT.BIN", "fort.55", "fort.56", "WORK1.TMP",
                           "WORK2.TMP", "WORK3.TMP"}) {
    if (!fs::exists(dir / name)) continue;
    std::string text = read_file(dir / name);
    o.bytes += text.size();
    o.files[name] = std::string(name) == "POSTOUT.TXT" ? mask_postout_seconds(text) : text;
  }
  return o;
}

void copy_inputs(const fs::path& from, const fs::path& to) {
  for (const char* name : {"WORK.LST", "case.dat"}) fs::copy_file(from / name, to / name);
}

const fs::path CASE = fs::path(KELDRON_SOURCE_DIR) / "examples" / "river_stage";

Outcome complete_run() {
  const fs::path dir = make_temp_dir("disk-full");
  copy_inputs(CASE, dir);
  return run_in(dir, dir, "");
}

std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// One run on a disk with too little room: checked against the complete run.
void expect_whole_or_named(const Outcome& full, const Outcome& r, const std::string& room) {
  SCOPED_TRACE("room: " + room);
  if (r.status == 0) {
    EXPECT_EQ(r.stderr_text, "");
    for (const auto& [name, text] : full.files) EXPECT_EQ(r.files.count(name) ? r.files.at(name) : "<missing>", text) << name;
    return;
  }
  EXPECT_EQ(r.status, 2) << r.stderr_text;
  ASSERT_FALSE(r.stderr_text.empty());
  // Every line names a file that could not be written, and that file is indeed short; the others
  // may be short too, as the run ended there.
  std::size_t start = 0;
  while (start < r.stderr_text.size()) {
    const std::size_t end = r.stderr_text.find('\n', start);
    const std::string line = r.stderr_text.substr(start, end - start);
    const std::string tail = ": cannot write: No space left on device";
    EXPECT_TRUE(line.starts_with("keldron: ") && line.ends_with(tail)) << line;
    const std::string name = line.size() > 9 + tail.size() ? line.substr(9, line.size() - 9 - tail.size()) : "";
    EXPECT_TRUE(full.files.count(name)) << line;
    if (full.files.count(name) && r.files.count(name))
      EXPECT_LT(r.files.at(name).size(), full.files.at(name).size()) << name << " is named but whole";
    start = end == std::string::npos ? r.stderr_text.size() : end + 1;
  }
  for (const auto& [name, text] : full.files) {
    const std::string got = r.files.count(name) ? r.files.at(name) : "";
    if (name == "POSTOUT.TXT") {
      // The seconds of a line cut short are not masked: compare whole lines only.
      const std::string whole = got.substr(0, got.rfind('\n') + 1);
      EXPECT_TRUE(text.starts_with(whole)) << name;
    } else {
      EXPECT_TRUE(text.starts_with(got)) << name << " is not the beginning of the complete run's";
    }
  }
}

// The write seam of the file layer: the files may together take a given number of bytes.
TEST(DiskFull, EveryRunCompletesOrNamesTheFileThatCouldNotBeWritten) {
  const Outcome full = complete_run();
  ASSERT_EQ(full.status, 0) << full.stderr_text;
  const std::size_t total = full.bytes;
  ASSERT_GT(total, 100000u);

#if defined(__SANITIZE_ADDRESS__)
  const int spread = 8;  // an instrumented run takes twenty times as long
#else
  const int spread = 24;
#endif
  std::vector<std::size_t> rooms = {0, 1, 100, 4096};
  for (int k = 1; k < spread; ++k) rooms.push_back(total * static_cast<std::size_t>(k) / spread);
  // The last records of the run: the result file's last state block and the final flushes.
  for (std::size_t back : {20000u, 5000u, 1000u, 300u, 100u, 30u, 10u, 1u, 0u}) rooms.push_back(total - back);
  rooms.push_back(total + 1000);

  int completed = 0, failed = 0;
  for (std::size_t room : rooms) {
    const fs::path dir = make_temp_dir("disk-seam");
    copy_inputs(CASE, dir);
    const Outcome r = run_in(dir, dir, "KELDRON_TEST_DISK_BYTES=" + std::to_string(room));
    expect_whole_or_named(full, r, std::to_string(room) + " bytes");
    (r.status == 0 ? completed : failed)++;
    fs::remove_all(dir);
  }
  EXPECT_GE(completed, 2);  // total and total + 1000 bytes are enough
  EXPECT_GE(failed, spread - 4);
}

// A checkpointing run on a disk that fills up: the checkpoint, written over at every output, fails
// like any other file, by name; the outputs then agree with each other (one line of POSTOUT.TXT and
// of fort.56 per state of the result file), and a resume with room enough ends with the files of a
// run that never failed.
TEST(DiskFull, CheckpointingRunsFailByNameAndResume) {
  const Outcome full = complete_run();
  ASSERT_EQ(full.status, 0) << full.stderr_text;
  const std::string args = "--checkpoint case.dat case.prn";
  {
    const fs::path dir = make_temp_dir("disk-ckpt");
    copy_inputs(CASE, dir);
    const Outcome roomy = run_in(dir, dir, "KELDRON_TEST_DISK_BYTES=100000000000", args);
    EXPECT_EQ(roomy.status, 0) << roomy.stderr_text;
    fs::remove_all(dir);
  }
#if defined(__SANITIZE_ADDRESS__)
  const int spread = 6;
#else
  const int spread = 16;
#endif
  const std::size_t ckpt = 40 * fs::file_size(CASE / "case.dat");  // more than the checkpoints take
  int checkpoint_failures = 0, resumed = 0;
  for (int k = 1; k < spread; ++k) {
    const std::size_t room = (full.bytes + ckpt) * static_cast<std::size_t>(k) / spread;
    SCOPED_TRACE("room: " + std::to_string(room));
    const fs::path dir = make_temp_dir("disk-ckpt");
    copy_inputs(CASE, dir);
    const Outcome r = run_in(dir, dir, "KELDRON_TEST_DISK_BYTES=" + std::to_string(room), args);
    if (r.status == 0) {
      for (const auto& [name, text] : full.files) EXPECT_EQ(r.files.count(name) ? r.files.at(name) : "", text) << name;
      fs::remove_all(dir);
      continue;
    }
    EXPECT_EQ(r.status, 2) << r.stderr_text;
    const std::string line = r.stderr_text.substr(0, r.stderr_text.find('\n'));
    const bool at_checkpoint = line == "keldron: case.prn.ckpt.tmp: cannot write the checkpoint: No space left on device";
    EXPECT_TRUE(at_checkpoint || line.ends_with(": cannot write: No space left on device")) << r.stderr_text;
    if (at_checkpoint) {
      ++checkpoint_failures;
      const std::size_t outputs = count_lines(r.files.at("POSTOUT.TXT"));
      EXPECT_GT(outputs, 0u);
      EXPECT_EQ(count_lines(r.files.at("fort.56")), outputs);
      EXPECT_EQ(r.files.at("case.prn").back(), '\n');
    }
    if (fs::exists(dir / "case.prn.ckpt")) {
      ++resumed;
      const Outcome again = run_in(dir, dir, "", "--resume case.dat case.prn");
      EXPECT_EQ(again.status, 0) << again.stderr_text;
      for (const auto& [name, text] : full.files)
        if (!name.starts_with("WORK"))
          EXPECT_EQ(again.files.count(name) ? again.files.at(name) : "", text) << name << " after the resume";
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
  }
  EXPECT_GT(checkpoint_failures, 0);
  EXPECT_GT(resumed, 0);
}

// A mesh whose result records are large enough to go to the file's writer as blocks of their own
// (the example's all fit in one buffer): a disk that fills during one of them is reported as well.
TEST(DiskFull, LargeRecordsWrittenBesideTheRun) {
  bench::MeshOptions mo;
  mo.nx = mo.ny = 60;  // 3600 nodes: every node and element record of the result file is over 64 KB
  bench::CaseOptions co;
  co.IVELO = 1;
  const bench::Mesh mesh = bench::make_mesh(mo);
  const fs::path inputs = make_temp_dir("disk-large-in");
  {
    std::ofstream data(inputs / "case.dat");
    bench::write_data_file(data, mesh, co);
    std::ofstream(inputs / "WORK.LST") << bench::work_list(mesh, co);
  }
  const fs::path first = make_temp_dir("disk-large");
  copy_inputs(inputs, first);
  const Outcome full = run_in(first, first, "");
  ASSERT_EQ(full.status, 0) << full.stderr_text;
  ASSERT_GT(full.files.at("RESULT.BIN").size(), 300000u);
  fs::remove_all(first);

#if defined(__SANITIZE_ADDRESS__)
  const int spread = 6;
#else
  const int spread = 16;
#endif
  int failed = 0;
  for (int k = 0; k < spread; ++k) {
    const std::size_t room = full.bytes * static_cast<std::size_t>(k) / spread;
    const fs::path dir = make_temp_dir("disk-large");
    copy_inputs(inputs, dir);
    const Outcome r = run_in(dir, dir, "KELDRON_TEST_DISK_BYTES=" + std::to_string(room));
    expect_whole_or_named(full, r, std::to_string(room) + " bytes");
    failed += r.status != 0;
    fs::remove_all(dir);
  }
  EXPECT_EQ(failed, spread);
  fs::remove_all(inputs);
}

// A real full disk: a small tmpfs, where the machine lets the test mount one (root only).
TEST(DiskFull, SmallFilesystemSweep) {
  const Outcome full = complete_run();
  ASSERT_EQ(full.status, 0) << full.stderr_text;
  const fs::path mnt = make_temp_dir("tmpfs");
  const fs::path outside = make_temp_dir("tmpfs-out");
  // Each file takes whole pages: room for the inputs and every output with a few pages to spare.
  const std::size_t page = 4096;
  std::size_t need = 0;
  for (const auto& [name, text] : full.files) need += (text.size() + page - 1) / page * page;
  need += 2 * (fs::file_size(CASE / "case.dat") + page) + 2 * page;
  int completed = 0, failed = 0;
  const std::size_t steps = 16;
  for (std::size_t k = 0; k <= steps + 2; ++k) {
    const std::size_t size = std::max<std::size_t>(need * k / steps, 80 * 1024);
    const std::string opts = "size=" + std::to_string(size);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      fs::remove(mnt);
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    try {
      copy_inputs(CASE, mnt);
      const Outcome r = run_in(mnt, outside, "");
      expect_whole_or_named(full, r, std::to_string(size) + " bytes of tmpfs");
      (r.status == 0 ? completed : failed)++;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    ::umount(mnt.c_str());
  }
  fs::remove(mnt);
  fs::remove_all(outside);
  EXPECT_GE(completed, 1);
  EXPECT_GE(failed, 8);
}

}  // namespace
}  // namespace keldron::test

namespace keldron::test {
namespace {

// A transient run of the minimal example long enough to be interrupted: 20000 steps of length 1,
// every one an output.
std::string long_transient_case() {
  std::string text = read_file(CASE.parent_path() / "minimal" / "case.dat");
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  auto set = [&](std::size_t line, std::size_t column, std::size_t width, const std::string& v) {
    std::string& l = lines.at(line);
    if (l.size() < column - 1 + width) l.resize(column - 1 + width, ' ');
    l.replace(column - 1, width, std::string(width - v.size(), ' ') + v);
  };
  set(1, 26, 5, "1");  // IMPLIC 1: fully implicit, the steps of length 1 do not oscillate
  set(2, 6, 5, "1");   // NPRINT: every step
  set(3, 21, 5, "2");  // IPROB 2: transient only
  set(8, 1, 10, "1.0");
  set(8, 11, 10, "1.0");
  set(8, 21, 10, "1.0");
  set(8, 31, 10, "20000.");
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}


// Starts keldron in `dir`, sends `signal` once the print file has grown past `bytes` (the run is
// in its time loop then), and waits for the end. Returns the wait status.
// Starts keldron in `dir` on its replies file; its standard error goes to `err`.
pid_t start_in(const fs::path& dir, const char* err = "stderr.txt") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0 || std::freopen("replies", "r", stdin) == nullptr ||
        std::freopen("console.txt", "w", stdout) == nullptr || std::freopen(err, "w", stderr) == nullptr)
      ::_exit(127);
    // -q: the long case rings with central steps; standard error here is the interruption's line.
    ::execl(KELDRON_EXE, KELDRON_EXE, "-q", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits until the print file of the run `pid` in `dir` holds `bytes`; false when the run ended
// first (its wait status in `status`).
bool wait_for_print(const fs::path& dir, pid_t pid, std::uintmax_t bytes, int& status) {
  for (int k = 0; k < 60000; ++k) {
    std::error_code ec;
    if (fs::file_size(dir / "case.prn", ec) >= bytes && !ec) return true;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    ::usleep(1000);
  }
  return true;
}

int run_and_interrupt(const fs::path& dir, int signal, std::uintmax_t bytes) {
  const pid_t pid = start_in(dir);
  int status = 0;
  if (!wait_for_print(dir, pid, bytes, status)) return status;  // ended before the signal
  ::kill(pid, signal);
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(Signals, AnInterruptedRunEndsBetweenRecordsWithAgreeingFiles) {
  const fs::path post = fs::path(KELDRON_EXE).parent_path() / "keldron-post";
  const std::string data = long_transient_case();
  const struct {
    int signal;
    std::uintmax_t bytes;
  } points[] = {{SIGINT, 1u << 20}, {SIGTERM, 6u << 20}, {SIGHUP, 14u << 20}};
  for (const auto& p : points) {
    SCOPED_TRACE(std::string(strsignal(p.signal)) + " after " + std::to_string(p.bytes) + " bytes of print file");
    const fs::path dir = make_temp_dir("signal");
    std::ofstream(dir / "WORK.LST") << "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";
    std::ofstream(dir / "case.dat") << data;
    std::ofstream(dir / "replies") << "case.dat\ncase.prn\n";
    const int status = run_and_interrupt(dir, p.signal, p.bytes);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 128 + p.signal);

    const std::string err = read_file(dir / "stderr.txt"), prn = read_file(dir / "case.prn");
    const std::string name = p.signal == SIGINT ? "SIGINT" : p.signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    EXPECT_TRUE(err.starts_with("keldron: interrupted by " + name + " at step ")) << err;
    EXPECT_EQ(count_lines(err), 1u) << err;
    const std::size_t last = prn.rfind('\n', prn.size() - 2);
    const std::string last_line = prn.substr(last + 1);
    EXPECT_TRUE(last_line.starts_with(" *** RUN INTERRUPTED BY " + name + " at step ")) << last_line;
    EXPECT_TRUE(last_line.ends_with(" ***\n")) << last_line;
    // The step and time of both lines agree.
    const std::string where = err.substr(err.find(" at step "), err.find(';') - err.find(" at step "));
    EXPECT_NE(last_line.find(where + " ***"), std::string::npos) << where << " / " << last_line;

    // The three outputs agree: one line each in POSTOUT.TXT and fort.56 per state of the result file.
    const std::size_t outputs = count_lines(read_file(dir / "POSTOUT.TXT"));
    EXPECT_GT(outputs, 100u);
    EXPECT_LT(outputs, 20000u) << "the run ended before the signal";
    EXPECT_EQ(count_lines(read_file(dir / "fort.56")), outputs);
    const std::string cmd = "'" + post.string() + "' '" + (dir / "RESULT.BIN").string() + "' --csv-nodes 1 '" +
                            (dir / "node1.csv").string() + "' 2> '" + (dir / "post.err").string() + "'";
    const int post_status = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(post_status) && WEXITSTATUS(post_status) == 0) << read_file(dir / "post.err");
    EXPECT_EQ(count_lines(read_file(dir / "node1.csv")), outputs + 1) << "a header and one row per output";
    fs::remove_all(dir);
  }
}

// A long transient run in a fresh folder, ready to start.
fs::path long_run_folder(const char* what) {
  const fs::path dir = make_temp_dir(what);
  std::ofstream(dir / "WORK.LST") << "WORK1.TMP\nWORK2.TMP\nWORK3.TMP\nRESULT.BIN\n";
  std::ofstream(dir / "case.dat") << long_transient_case();
  std::ofstream(dir / "replies") << "case.dat\ncase.prn\n";
  return dir;
}

TEST(Stops, AfterAKillTheResultFilePostoutAndTheStepListAgree) {
  const fs::path dir = long_run_folder("kill");
  const pid_t pid = start_in(dir);
  int status = 0;
  ASSERT_TRUE(wait_for_print(dir, pid, 4u << 20, status)) << "the run ended before the kill";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // The minimal example: a mesh block of 728 bytes, then 420 bytes a state (12 nodes, 6 elements).
  const std::uintmax_t result = fs::file_size(dir / "RESULT.BIN");
  ASSERT_GE(result, 728u);
  const std::size_t states = static_cast<std::size_t>((result - 728) / 420);
  const std::size_t post = count_lines(read_file(dir / "POSTOUT.TXT")), steps = count_lines(read_file(dir / "fort.56"));
  EXPECT_GT(post, 100u) << "POSTOUT.TXT is held back";
  // Each output goes to the result file first, then to POSTOUT.TXT, then to the step list: at most
  // the output being written is missing from the later ones.
  EXPECT_LE(post, states);
  EXPECT_GE(post + 1, states);
  EXPECT_LE(steps, post);
  EXPECT_GE(steps + 1, post);
  fs::remove_all(dir);
}

TEST(Stops, ASecondRunInAFolderIsRefusedAtOnceAndTheFirstGoesOn) {
  const fs::path dir = long_run_folder("lock");
  const pid_t first = start_in(dir);
  int status = 0;
  ASSERT_TRUE(wait_for_print(dir, first, 1u << 20, status));
  const pid_t second = start_in(dir, "second.txt");
  ::waitpid(second, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_file(dir / "second.txt"), "keldron: WORK.LST is locked by another run in this folder (process " +
                                               std::to_string(first) +
                                               "); one run at a time may use the files of a folder: wait for it to "
                                               "end, or run in a folder of its own\n");
  // The first run's files are its own: the print file goes on growing from where it was.
  const std::uintmax_t before = fs::file_size(dir / "case.prn");
  ASSERT_TRUE(wait_for_print(dir, first, before + (1u << 20), status)) << read_file(dir / "stderr.txt");
  // The kernel drops the lock with a killed run: the next run starts.
  ::kill(first, SIGKILL);
  ::waitpid(first, &status, 0);
  const pid_t third = start_in(dir, "third.txt");
  ASSERT_TRUE(wait_for_print(dir, third, 1u << 20, status)) << read_file(dir / "third.txt");
  ::kill(third, SIGKILL);
  ::waitpid(third, &status, 0);
  fs::remove_all(dir);
}

// One steady pass on a large mesh with a tight closure: a solve of thousands of iterations.
TEST(Signals, ASignalDuringOneLongSolveEndsTheRun) {
  bench::MeshOptions mo;
  mo.nx = mo.ny = 300;
  mo.materials = 8;  // blocks of permeabilities five decades apart: thousands of iterations
  mo.block = 25;
  bench::CaseOptions co;
  co.SOLTOL = 1.0e-14;
  co.contrast = 1.0e5;
  const bench::Mesh mesh = bench::make_mesh(mo);
  const fs::path dir = make_temp_dir("solve-signal");
  bench::write_case(dir.string(), "case.dat", mesh, co);
  std::ofstream(dir / "replies") << "case.dat\ncase.prn\n";
  const pid_t pid = start_in(dir);
  // The console names step 0 just before the first solve.
  int status = 0;
  for (int k = 0; k < 60000 && read_file(dir / "console.txt").find("STEP=     0") == std::string::npos; ++k) {
    ASSERT_NE(::waitpid(pid, &status, WNOHANG), pid) << "the run ended before its solve";
    ::usleep(1000);
  }
  ::usleep(200000);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << read_file(dir / "stderr.txt");
  EXPECT_TRUE(read_file(dir / "stderr.txt").starts_with("keldron: interrupted by SIGTERM at step "))
      << read_file(dir / "stderr.txt");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace keldron::test
