/*
 * Writes the mesh block, a computed state and the zero-time state from a tiny model and reads them
 * back. The binary records go through a real file, which is opened a second time for reading,
 * while the two text outputs are collected in strings. Values are compared in the order they were
 * written, so a swapped or missing field shifts everything after it.
 */
#include "output/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/units.hpp"

namespace keldron::output {
namespace {

namespace fs = std::filesystem;

// Two nodes, one triangle; the result file in a temporary directory, the text files in memory.
struct Files {
  base::Run run;
  std::string post, steps;
  fs::path result;
  Files() {
    std::string t = (fs::temp_directory_path() / "keldron-files-XXXXXX").string();
    // mkdtemp puts the real name into t in place, so the result path must be formed after this
    // call.
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    result = fs::path(t) / "RESULT.BIN";
    run.units.attach_binary(base::Units::RESULT, base::BinaryFile::open(result.string()));
    run.units.attach_out(base::Units::POST, base::TextOut::to_string(&post, "POSTOUT.TXT"));
    run.units.attach_out(base::Units::STEPLIST, base::TextOut::to_string(&steps, "fort.56"));
    base::Control& c = run.ctl;
    // The 16 characters of text and 64 blanks make a title of 80.
    c.TITLE = "RESULT FILE TEST" + std::string(64, ' ');
    c.NUMNP = 2;
    c.NUMEL = 1;
    c.TBEL = 2.5;
    base::allocate_elements(run);
    base::allocate_final(run);
    base::Model& m = run.m;
    // The fields differ from each other, so a mix-up shows, and all values are exact in binary,
    // which allows comparison without a tolerance. The negative KODE checks that the sign
    // survives.
    for (int i = 1; i <= 2; ++i) {
      m.X(i) = 10.0 * i;
      m.Y(i) = -1.0 * i;
      m.QL(i) = 0.5 * i;
      m.BL(i) = 20.0 + i;
      m.NOBU(i) = 3 - i;
      m.KODE(i) = i == 1 ? 1 : -3;
      m.H(i) = 12.5 + i;
      m.QCAL(i) = -0.125 * i;
    }
    m.IX(1, 1) = 1, m.IX(1, 2) = 2, m.IX(1, 3) = 2, m.IX(1, 4) = 2;
    m.MAT(1) = 1;
    m.EPAR(1) = 0.75;
    m.VX(1) = 1.5, m.VY(1) = -2.5, m.DSAT(1) = 4.0;
  }
  ~Files() { fs::remove_all(result.parent_path()); }
  std::vector<std::vector<std::byte>> records() {
    // The run keeps its own handle open, so what it has buffered must reach the file before the
    // second handle reads it.
    run.units.flush_all();
    auto f = base::BinaryFile::open(result.string());
    std::vector<std::vector<std::byte>> all;
    std::vector<std::byte> r;
    while (f->read_record(r)) all.push_back(r);
    return all;
  }
  std::string text(std::string& s) {
    run.units.flush_all();
    return s;
  }
};

TEST(ResultFiles, MeshBlockRecords) {
  Files t;
  write_mesh_block(t.run);
  const auto rec = t.records();
  ASSERT_EQ(rec.size(), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec[0].data()), rec[0].size()), t.run.ctl.TITLE);
  ASSERT_EQ(rec[1].size(), 4u);
  EXPECT_EQ(base::RecordParser(rec[1], "r").i32(), 2);
  // Each node takes four reals and one integer, 36 bytes. The element record below is five
  // integers and one real, 20 + 8 = 28.
  ASSERT_EQ(rec[2].size(), 72u);
  base::RecordParser nodes(rec[2], "r");
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(nodes.f64(), 10.0 * i);
    EXPECT_EQ(nodes.f64(), -1.0 * i);
    EXPECT_EQ(nodes.f64(), 0.5 * i);
    EXPECT_EQ(nodes.f64(), 20.0 + i);
    EXPECT_EQ(nodes.i32(), 3 - i);
  }
  ASSERT_EQ(rec[3].size(), 4u);
  EXPECT_EQ(base::RecordParser(rec[3], "r").i32(), 1);
  ASSERT_EQ(rec[4].size(), 28u);
  base::RecordParser el(rec[4], "r");
  for (int k : {1, 2, 2, 2, 1}) EXPECT_EQ(el.i32(), k);
  EXPECT_EQ(el.f64(), 0.75);
}

TEST(ResultFiles, StateBlockAndProgressLines) {
  Files t;
  t.run.st.ISTEP = 12;
  t.run.st.TIME = 3.5;
  // Setting the start 2.25 seconds back gives the elapsed time on the progress line a known
  // beginning.
  t.run.st.start_cpu = base::cpu_seconds() - 2.25;
  write_results(t.run);
  const auto rec = t.records();
  ASSERT_EQ(rec.size(), 3u);
  ASSERT_EQ(rec[0].size(), 12u);
  base::RecordParser s1(rec[0], "r");
  EXPECT_EQ(s1.i32(), 12);
  EXPECT_EQ(s1.f64(), 3.5);
  // Each node has an integer and two reals, 20 bytes. The head of node 1 is stored as 13.5 - 2.5 =
  // 11.0.
  ASSERT_EQ(rec[1].size(), 40u);
  base::RecordParser s2(rec[1], "r");
  EXPECT_EQ(s2.i32(), 1);
  EXPECT_EQ(s2.f64(), 11.0);  // heads shifted by TBEL
  EXPECT_EQ(s2.f64(), -0.125);
  EXPECT_EQ(s2.i32(), -3);
  EXPECT_EQ(s2.f64(), 12.0);
  EXPECT_EQ(s2.f64(), -0.25);
  ASSERT_EQ(rec[2].size(), 24u);
  base::RecordParser s3(rec[2], "r");
  EXPECT_EQ(s3.f64(), 1.5);
  EXPECT_EQ(s3.f64(), -2.5);
  EXPECT_EQ(s3.f64(), 4.0);

  const std::string post = t.text(t.post);
  // The step and time fields with their commas take 20 + 1 + 15 + 1 = 37 characters. The digits of
  // the seconds vary from run to run, so only their start and the text from the exponent on are
  // compared.
  ASSERT_EQ(post.size(), 59u) << post;
  EXPECT_EQ(post.substr(0, 37), "                  12, 0.35000000E+01,");
  EXPECT_EQ(post.substr(37, 4), " 0.2");  // 2.25 seconds and the little this test used
  EXPECT_EQ(post.substr(48), "E+01, SEC \n");
  EXPECT_EQ(t.text(t.steps), "        12,  0.3500000E+01\n");
}

TEST(ResultFiles, ZeroTimeOutputMarksTheInputState) {
  Files t;
  // DSAT keeps its 4.0 from the setup, so the 1.0 read back below must come from write_zero_time
  // and not from the model.
  t.run.m.VX(1) = 0.0;
  t.run.m.VY(1) = 0.0;
  write_zero_time(t.run);
  const auto rec = t.records();
  ASSERT_EQ(rec.size(), 3u);
  base::RecordParser s1(rec[0], "r");
  EXPECT_EQ(s1.i32(), 0);
  EXPECT_EQ(s1.f64(), 0.0);
  base::RecordParser s3(rec[2], "r");
  s3.f64();
  s3.f64();
  EXPECT_EQ(s3.f64(), 1.0);
  EXPECT_EQ(t.text(t.post).substr(0, 37), "                   0, 0.00000000E+00,");
  EXPECT_EQ(t.text(t.steps), "");  // nothing on the steps list at zero time
}

}  // namespace
}  // namespace keldron::output
