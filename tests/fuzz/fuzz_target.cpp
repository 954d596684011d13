// libFuzzer entry: every input runs the readers and the mesh checks of a whole run (up to the first
// pass) on in-memory files. The four ways a run ends are outcomes; any other exception escapes and
// is reported, as is every sanitizer finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"

namespace {
const std::string& work_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/keldron-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  return keldron::fuzz::run_one(bytes, work_dir()) ? 0 : -1;
}
