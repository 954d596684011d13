/*
 * Reads back what the VTU sink writes and compares it with the result file it came from.
 * convert_points() runs a whole conversion and then reads the states a second time as the expected
 * values. appended_arrays() finds the binary arrays through their offsets, decode() undoes their
 * encoding and values() turns the bytes into numbers. decode() has a zlib form and a plain form,
 * and KELDRON_HAVE_ZLIB must pick the one that encode_array() was built with.
 */
#include "post/vtu.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#ifdef KELDRON_HAVE_ZLIB
#include <zlib.h>
#endif

#include "post/points_fixture.hpp"
#include "support/e2e.hpp"

namespace keldron::post {
namespace {

namespace fs = std::filesystem;

// memcpy is used because the offset may fall on any byte, where reading through a uint64 pointer
// would need alignment. The value is taken in the machine's byte order.
std::uint64_t u64(const std::string& s, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

// The raw bytes of one encoded array, undone as VTK undoes them; `used` is the encoded length.
std::string decode(const std::string& s, std::size_t at, std::size_t* used = nullptr) {
#ifdef KELDRON_HAVE_ZLIB
  // The header holds the block count, the size of a full block and the size of a partial last
  // block, followed by the packed size of each block. With 3 blocks the data begins 24 + 24 = 48
  // bytes after `at`.
  const std::uint64_t blocks = u64(s, at), block = u64(s, at + 8), last = u64(s, at + 16);
  std::size_t data = at + 24 + 8 * blocks;
  std::string raw;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t packed = u64(s, at + 24 + 8 * b);
    // A last size of 0 means that the final block is a full one, not an empty one.
    uLongf n = static_cast<uLongf>(b + 1 == blocks && last != 0 ? last : block);
    std::string out(n, '\0');
    // n goes in as the room available and comes back as the bytes produced, which is why it is
    // compared again afterwards.
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                         reinterpret_cast<const Bytef*>(s.data() + data), static_cast<uLong>(packed)),
              Z_OK);
    EXPECT_EQ(n, b + 1 == blocks && last != 0 ? last : block) << "block " << b;
    raw += out;
    data += packed;
  }
  if (used) *used = data - at;
  return raw;
#else
  // Without zlib an array is an 8-byte length and then its bytes, so 10 raw bytes occupy 18.
  const std::uint64_t n = u64(s, at);
  if (used) *used = 8 + n;
  return s.substr(at + 8, n);
#endif
}

// The raw size must be a whole multiple of sizeof(T), as all bytes are copied into the vector: 24
// bytes make three doubles.
template <class T>
std::vector<T> values(const std::string& raw) {
  std::vector<T> v(raw.size() / sizeof(T));
  std::memcpy(v.data(), raw.data(), raw.size());
  return v;
}

TEST(Vtu, AnArrayOfSeveralBlocksDecodesToItsBytes) {
  for (std::size_t n : {0u, 10u, 32768u, 32768u * 2 + 5}) {
    std::string raw(n, '\0');
    // The pattern repeats after 251 bytes, which does not divide 32768, so 32768-byte pieces that
    // were swapped or repeated would not compare equal.
    for (std::size_t i = 0; i < n; ++i) raw[i] = static_cast<char>((i * 7919) % 251);
    std::size_t used = 0;
    const std::string enc = encode_array(raw);
    EXPECT_EQ(decode(enc, 0, &used), raw) << n;
    EXPECT_EQ(used, enc.size()) << n;
  }
}

struct Converted {
  fs::path dir;
  std::vector<output::ResultState> states;
  output::ResultMesh mesh;
};

Converted convert_points(bool ascii) {
  Converted c;
  c.dir = test::temp_dir("keldron-vtu");
  test::write_points_result(test::POINTS_DATA, c.dir / "RESULT.BIN");
  output::ResultReader reader((c.dir / "RESULT.BIN").string());
  c.mesh = reader.mesh();
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(vtu_sink(c.mesh, c.dir / "pv", "points", ascii));
  convert(reader, sinks);
  // A second reader starts again at the first output, since convert has used up the other one.
  output::ResultReader again((c.dir / "RESULT.BIN").string());
  output::ResultState s;
  while (again.next(s)) c.states.push_back(s);
  return c;
}

// Every named array of an appended .vtu, found through its offset as a reader finds it.
std::map<std::string, std::string> appended_arrays(const std::string& vtu) {
  std::map<std::string, std::string> arrays;
  const std::size_t data = vtu.find("<AppendedData encoding=\"raw\">\n   _");
  EXPECT_NE(data, std::string::npos);
  // Offsets count from the byte after the underscore, so the marker's whole length is added.
  const std::size_t start = data + std::strlen("<AppendedData encoding=\"raw\">\n   _");
  const std::regex array("<DataArray type=\"[A-Za-z0-9]+\"(?: Name=\"([A-Za-z]+)\")?[^>]* offset=\"([0-9]+)\"/>");
  // The search stops where the binary part starts, since raw bytes could happen to look like a
  // tag. The string is a named variable because the regex iterators point into it.
  const std::string xml = vtu.substr(0, data);
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), array); it != std::sregex_iterator(); ++it) {
    // The array without a Name attribute is filed as "Points"; a second unnamed one would replace
    // it and lower the count tested below.
    const std::string name = (*it)[1].matched ? (*it)[1].str() : "Points";
    arrays[name] = decode(vtu, start + std::stoull((*it)[2].str()));
  }
  return arrays;
}

TEST(Vtu, AppendedArraysHoldTheOutputsValuesAtTheirOffsets) {
  const Converted c = convert_points(false);
  ASSERT_EQ(c.states.size(), 4u);
  for (std::size_t k = 0; k < c.states.size(); ++k) {
    const std::string vtu = test::read_file(c.dir / "pv" / ("points_000" + std::to_string(k + 1) + ".vtu"));
    const auto a = appended_arrays(vtu);
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(values<double>(a.at("HEAD")), c.states[k].HEAD.vec()) << k;
    EXPECT_EQ(values<double>(a.at("QCAL")), c.states[k].QCAL.vec());
    EXPECT_EQ(values<std::int32_t>(a.at("KODE")), c.states[k].KODE.vec());
    EXPECT_EQ(values<double>(a.at("DSAT")), c.states[k].DSAT.vec());
    EXPECT_EQ(values<std::int32_t>(a.at("MAT")), c.mesh.MAT.vec());
    EXPECT_EQ(values<std::int32_t>(a.at("NODE")), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(values<std::int32_t>(a.at("ELEMENT")), (std::vector<std::int32_t>{1, 2, 3, 4}));
    const auto v = values<double>(a.at("VELOCITY"));
    // Three components for each of 4 elements: v[3] is the x component of element 2 and v[5] its z
    // component. VX counts from 1.
    ASSERT_EQ(v.size(), 12u);
    EXPECT_EQ(v[3], c.states[k].VX(2));
    EXPECT_EQ(v[5], 0.0);
    const auto p = values<double>(a.at("Points"));
    ASSERT_EQ(p.size(), 21u);
    EXPECT_EQ(p[6 * 3], 2.0);  // node 7 lies at (2, 4)
    EXPECT_EQ(p[6 * 3 + 1], 4.0);
    EXPECT_EQ(p[6 * 3 + 2], 0.0);
    // Points are numbered from 0 here, so node 1 appears as 0. The offsets below are the end of
    // each cell in this list: 4, then 4+3 = 7, 10 and 13. Type 9 is VTK's quadrilateral and 5 its
    // triangle.
    EXPECT_EQ(values<std::int64_t>(a.at("connectivity")),
              (std::vector<std::int64_t>{0, 1, 2, 3, 1, 4, 5, 1, 5, 2, 3, 2, 6}));
    EXPECT_EQ(values<std::int64_t>(a.at("offsets")), (std::vector<std::int64_t>{4, 7, 10, 13}));
    EXPECT_EQ(values<std::uint8_t>(a.at("types")), (std::vector<std::uint8_t>{9, 5, 5, 5}));
    EXPECT_NE(vtu.find("Name=\"TimeValue\" NumberOfTuples=\"1\" format=\"ascii\">" +
                       std::string(k == 0 ? "0" : k == 3 ? "30" : "10") + "</DataArray>"),
              std::string::npos);
  }
}

TEST(Vtu, TextFormAndTheCollection) {
  const Converted c = convert_points(true);
  const std::string vtu = test::read_file(c.dir / "pv" / "points_0001.vtu");
  // Six values fill a line, so the seventh node's head wraps to a second one.
  EXPECT_NE(vtu.find("<DataArray type=\"Float64\" Name=\"HEAD\" format=\"ascii\">\n"
                     "          0 0 4 0 0 8\n          8\n        </DataArray>\n"),
            std::string::npos);
  EXPECT_NE(vtu.find("          0 1 2 3\n          1 4 5\n"), std::string::npos);
  EXPECT_NE(vtu.find("Name=\"types\" format=\"ascii\">\n          9 5 5 5\n"), std::string::npos);
  // The two outputs at time 10 remain separate entries with their own files.
  EXPECT_EQ(test::read_file(c.dir / "pv" / "points.pvd"),
            "<?xml version=\"1.0\"?>\n"
            "<VTKFile type=\"Collection\" version=\"0.1\" byte_order=\"LittleEndian\">\n"
            "  <Collection>\n"
            "    <DataSet timestep=\"0\" group=\"\" part=\"0\" file=\"points_0001.vtu\"/>\n"
            "    <DataSet timestep=\"10\" group=\"\" part=\"0\" file=\"points_0002.vtu\"/>\n"
            "    <DataSet timestep=\"10\" group=\"\" part=\"0\" file=\"points_0003.vtu\"/>\n"
            "    <DataSet timestep=\"30\" group=\"\" part=\"0\" file=\"points_0004.vtu\"/>\n"
            "  </Collection>\n</VTKFile>\n");
  for (const auto& f : fs::directory_iterator(c.dir / "pv")) EXPECT_NE(f.path().extension(), ".part");
}

}  // namespace
}  // namespace keldron::post
