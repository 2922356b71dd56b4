// The built package's table of exports, read with the system's nm from
// the library file this test has loaded.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vercano/Vercano.h"
#include "vercano/platform/SysUtils.h"

namespace {

// Asks the loader which file holds the address of Initialize, so the tests read the library that
// is really loaded and not one named by a build setting. An empty result stands for failure, and
// SetUp stops on it.
std::string LoadedPackagePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&Initialize), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return info.dli_fname;
}

// A stream from popen must be closed with pclose, which also waits for the shell to end.
// unique_ptr does not call its deleter for a null pointer, so a failed popen never reaches pclose.
struct PipeCloser {
  void operator()(std::FILE* f) const { pclose(f); }
};

// Names of the defined dynamic symbols, demangled.
std::vector<std::string> ExportedSymbols(const std::string& library) {
  // -D reads the dynamic table, --defined-only leaves out what the library imports, and -C
  // demangles, so C++ functions come with their parameter lists. The single quotes keep a path
  // with blanks one argument for the shell.
  const std::string command = "nm -D --defined-only -C '" + library + "'";
  std::unique_ptr<std::FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  std::vector<std::string> names;
  if (!pipe) return names;
  std::string line;
  // c is an int so that EOF stays distinct from a byte of value 0xFF. A name is added when its
  // newline arrives.
  for (int c; (c = std::fgetc(pipe.get())) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    // "address type name", the name possibly with blanks.
    const std::size_t first = line.find(' ');
    // For "0000000000001130 T vercano::Register()" the blanks are at 16 and 18, so the name starts
    // at 19 and keeps any blanks of its own. Without a first blank, second becomes npos too and
    // the line is skipped.
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second != std::string::npos) names.push_back(line.substr(second + 1));
    line.clear();
  }
  return names;
}

// compare cuts the range to the length of s, so a string shorter than the prefix is unequal and
// nothing throws.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// SetUp runs before each test, so nm is run anew for each. A fatal failure in SetUp keeps the test
// body from running.
class PackageSymbols : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = LoadedPackagePath();
    ASSERT_FALSE(path_.empty());
    symbols_ = ExportedSymbols(path_);
    // With an empty list the test for unexpected exports would loop over nothing and pass.
    ASSERT_FALSE(symbols_.empty()) << "nm printed nothing for " << path_;
  }
  bool HasPrefix(const std::string& prefix) const {
    for (const std::string& s : symbols_) {
      if (StartsWith(s, prefix)) return true;
    }
    return false;
  }
  std::string path_;
  std::vector<std::string> symbols_;
};

TEST_F(PackageSymbols, LoadedUnderItsVersionedName) {
  // The path is the one the loader used, by its short versioned name. canonical then follows the
  // symbolic links to the real file, which carries the full version.
  EXPECT_EQ(std::filesystem::path(path_).filename(), "libVercano.so.1");
  EXPECT_EQ(std::filesystem::canonical(path_).filename(), "libVercano.so.1.0.0");
}

TEST_F(PackageSymbols, EveryEntryPointAndMethodOfTheTableIsExported) {
  // These are matched as prefixes. The open parenthesis ends a method's name while leaving its
  // parameters free, so any overload will do; the C names have no parameter list.
  const std::vector<std::string> required = {
      // Entry points, C names.
      "Initialize", "Finalize", "GetPackageInfoTable", "webbanner_Register",
      "HiloBanner_initialization", "HiloBanner_Finalization", "webbanner_initialization",
      "webbanner_Finalization", "Hilo_initialization", "Hilo_Finalization",
      "vercano::Register()",
      // VercanoWeb.
      "vercano::VercanoWeb::CargarImagen(", "vercano::VercanoWeb::CargaImagen(",
      "vercano::VercanoWeb::HazAlNotificarCarga(", "vercano::VercanoWeb::Terminar(",
      "vercano::VercanoWeb::VuelveACargar(",
      // THiloBanner.
      "vercano::THiloBanner::THiloBanner(", "vercano::THiloBanner::Execute(",
      "vercano::THiloBanner::BajarseLink(", "vercano::THiloBanner::HTTPSuccess(",
      "vercano::THiloBanner::HTTPFAILURE(", "vercano::THiloBanner::HazFinalizar(",
      "vercano::THiloBanner::LlamadaAFinalizar(", "vercano::THiloBanner::AppMessage(",
      "vercano::THiloBanner::Terminar(", "vercano::THiloBanner::VuelveACargar(",
      // THilo.
      "vercano::THilo::THilo(", "vercano::THilo::Execute(", "vercano::THilo::RepetirBucle(",
      "vercano::THilo::AbrirInternet(", "vercano::THilo::BuscarCGI(",
      "vercano::THilo::BajarFichero(", "vercano::THilo::AlmacenarImagen(",
      "vercano::THilo::SacarLink(", "vercano::THilo::SacarImagen(",
      "vercano::THilo::SacarAlterna(", "vercano::THilo::LocalIP",
  };
  for (const std::string& name : required) {
    EXPECT_TRUE(HasPrefix(name)) << name << " is not exported by " << path_;
  }
  // Class references and type information.
  for (const char* cls : {"VercanoWeb", "THiloBanner", "THilo"}) {
    // Whole names are needed here: as a prefix, "vtable for vercano::THilo" would also be
    // satisfied by the one for THiloBanner. In a set the count is 0 or 1, so 1 means present.
    const std::set<std::string> names(symbols_.begin(), symbols_.end());
    for (const char* kind : {"typeinfo for ", "typeinfo name for ", "vtable for "}) {
      EXPECT_EQ(names.count(std::string(kind) + "vercano::" + cls), 1u) << kind << cls;
    }
    EXPECT_EQ(names.count(std::string("vercano::") + cls + "TypeInfo::ClassInfo"), 1u) << cls;
  }
}

TEST_F(PackageSymbols, NothingElseOfOursAndNoneOfTheFrameworksInternals) {
  const std::vector<std::string> cNames = {
      "Initialize", "Finalize", "GetPackageInfoTable", "webbanner_Register",
      "HiloBanner_initialization", "HiloBanner_Finalization", "webbanner_initialization",
      "webbanner_Finalization", "Hilo_initialization", "Hilo_Finalization"};
  // The trailing "::" keeps the entry for THilo from letting in names of THiloBanner or of a class
  // with a longer name.
  const std::vector<std::string> allowedPrefixes = {
      "vercano::VercanoWeb::", "vercano::THiloBanner::", "vercano::THilo::",
      "vercano::TWakeableFlag::",  // the type of THilo's public flag
      "vercano::TAjustesBanner::",  // the banner thread's settings
      "vercano::TAjustesHilo::",  // the CGI thread's settings
      "vercano::VercanoWebTypeInfo::", "vercano::THiloBannerTypeInfo::",
      "vercano::THiloTypeInfo::", "vercano::Register()", "vercano::PackageResource(",
  };
  // Names that must match in full: the 10 C names plus 3 kinds for each of 4 classes, 22 in all. A
  // new exported class needs its entries here and its prefix above.
  std::set<std::string> allowedExact(cNames.begin(), cNames.end());
  for (const char* cls : {"VercanoWeb", "THiloBanner", "THilo", "TWakeableFlag"}) {
    for (const char* kind : {"typeinfo for ", "typeinfo name for ", "vtable for "}) {
      allowedExact.insert(std::string(kind) + "vercano::" + cls);
    }
  }
  for (const std::string& s : symbols_) {
    // The second half catches names such as "vtable for vercano::platform::TThread", which do not
    // begin with the namespace.
    EXPECT_FALSE(StartsWith(s, "vercano::platform::") ||
                 s.find(" for vercano::platform::") != std::string::npos)
        << "framework symbol exported: " << s;
    bool allowed = allowedExact.count(s) > 0;
    for (const std::string& prefix : allowedPrefixes) allowed = allowed || StartsWith(s, prefix);
    EXPECT_TRUE(allowed) << "unexpected export: " << s;
  }
}


// The framework layer shows what its headers declare: its own helpers and
// the libraries it is built on stay inside it. The standard library's
// instantiations that its types appear in are the compiler's to show.
TEST(PlatformSymbols, OnlyWhatTheLayersHeadersDeclare) {
  Dl_info info{};
  // Same lookup as in LoadedPackagePath, but with a function of the framework, so it leads to the
  // framework's own library.
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&vercano::platform::ReportFailure), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const std::vector<std::string> symbols = ExportedSymbols(info.dli_fname);
  ASSERT_FALSE(symbols.empty()) << "nm printed nothing for " << info.dli_fname;

  // Searched anywhere in a symbol, so a vtable, type information or a standard template that
  // involves one of these types is found as well.
  const std::vector<std::string> internals = {
      "vercano::platform::curlsupport::", "vercano::platform::detail::Parker",
      "vercano::platform::detail::WorkerThread", "vercano::platform::detail::SystemThread",
      "vercano::platform::detail::WindowRegistry",
      "vercano::platform::detail::PresenterSlot", "vercano::platform::detail::StallWatch",
      "vercano::platform::detail::NeverDestroyed"};
  // Compared at the start of a symbol, because "g_" may well occur inside a name of the layer
  // itself.
  const std::vector<std::string> systemLibraries = {"curl_", "gdk_", "g_"};
  // The layer's own names, standard library templates instantiated with or
  // for them, and ASan's markers of exported objects.
  const auto ownOrTheCompilers = [](const std::string& s) {
    return s.find("vercano::platform::") != std::string::npos || s.find("std::") != std::string::npos ||
           StartsWith(s, "__odr_asan");
  };
  for (const std::string& s : symbols) {
    for (const std::string& internal : internals) {
      EXPECT_EQ(s.find(internal), std::string::npos) << "internal symbol exported: " << s;
    }
    for (const std::string& prefix : systemLibraries) {
      EXPECT_FALSE(StartsWith(s, prefix)) << "a system library's symbol exported: " << s;
    }
    EXPECT_TRUE(ownOrTheCompilers(s)) << "unexpected export: " << s;
  }
  // The loop above passes for a library that hides nearly everything. These names show that the
  // declared functions, the Application object and the class data are still exported.
  for (const char* declared : {"vercano::platform::ReportFailure(", "vercano::platform::Application",
                               "vercano::platform::TThread::Resume(", "vercano::platform::InternetOpenA(",
                               "vtable for vercano::platform::TThread"}) {
    bool found = false;
    for (const std::string& s : symbols) found = found || StartsWith(s, declared);
    EXPECT_TRUE(found) << declared << " is not exported";
  }
}

}  // namespace
