/*
 * Tests the cable's name match, the pack extraction and the whole Host installation without
 * network, driver or elevation. make_zip builds archives in memory; PackFolder writes them to a
 * scratch folder for extract_pack, while CableHost serves them through a fake downloader and wires
 * the fakes into a Host for install. The cable's presence is simulated by counting device queries,
 * and sleep only adds up its durations, so the 30-second wait takes no real time. CableFailure
 * reuses that host, arranges one fault per case and checks the result, the last progress text and
 * the clean-up.
 */
#include "sonvex-core/platform/vbcable.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <optional>

#include "sonvex-core/platform/files.hpp"
#include "sonvex-core/platform/powershell_fake.hpp"
#include "sonvex-core/platform/registry_fake.hpp"
#include "sonvex-core/testing/scoped_config_dir.hpp"

namespace sonvex_core::platform::vbcable {
namespace {
namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive in memory with the entries' names stored exactly as given.
std::string make_zip(const Entries& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The archive takes over the source and zip_close frees it; the extra reference keeps the buffer
  // alive, so that the finished archive can be read back below and then released by
  // zip_source_free.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, data] : entries) {
    // libzip doesn't copy the data and reads it during zip_close, so entries must live until then.
    zip_source_t* file = zip_source_buffer(archive, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(archive, name.c_str(), file, ZIP_FL_ENC_RAW), 0) << name;
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::string out;
  zip_source_open(buffer);
  zip_source_seek(buffer, 0, SEEK_END);
  out.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
  zip_source_seek(buffer, 0, SEEK_SET);
  zip_source_read(buffer, out.data(), out.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

class FakeDownloader final : public Downloader {
 public:
  std::expected<HttpResponse, std::string> answer = HttpResponse{200, {}};
  // Runs inside get, when the installation has its working folder but no archive yet.
  std::function<void()> during;
  std::vector<std::string> urls;
  std::expected<HttpResponse, std::string> get(const std::string& url, std::size_t) override {
    urls.push_back(url);
    if (during) during();
    return answer;
  }
};

class FakeVerifier final : public SignatureVerifier {
 public:
  bool accept = true;
  std::vector<fs::path> checked;
  std::expected<void, std::string> verify(const fs::path& program) override {
    checked.push_back(program);
    if (accept) return {};
    return std::unexpected("bad signature");
  }
};

TEST(CableName, MatchesTheDriversEndpointsOnly) {
  // Each name meets a different condition: "cable input", "cable output", "vb-audio", then "cable"
  // with "virtual" and "cable" with "audio".
  for (const char* yes : {"CABLE Input (VB-Audio Virtual Cable)", "cable output",
                          "My vb-AUDIO point", "Virtual Cable 2", "Cable Audio Device"}) {
    EXPECT_TRUE(is_cable_device_name(yes)) << yes;
  }
  // The first has "cable" without "virtual" or "audio", the last "virtual" without "cable".
  for (const char* no : {"USB Cable Headset", "Speakers", "Virtual Microphone"}) {
    EXPECT_FALSE(is_cable_device_name(no)) << no;
  }
}

class PackFolder : public ::testing::Test {
 protected:
  fs::path write_zip(const Entries& entries) {
    const fs::path file = dir_.root() / "pack.zip";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // extraction opens it.
    std::ofstream(file, std::ios::binary) << make_zip(entries);
    fs::create_directories(target());
    return file;
  }
  // Two levels below the root, so an escaping ../x would land in out/x, still inside the scratch
  // folder, where a test can look for it.
  [[nodiscard]] fs::path target() const { return dir_.root() / "out" / "inside"; }
  testing::ScopedConfigDir dir_;
};

TEST_F(PackFolder, ExtractsNestedEntries) {
  // The backslash name must land in the folder made by the docs/ entry, not in a file whose name
  // holds a backslash.
  auto zip =
      write_zip({{"VBCABLE_Setup_x64.exe", "MZ"}, {"docs/", ""}, {"docs\\readme.txt", "hi"}});
  ASSERT_TRUE(extract_pack(zip, target()));
  EXPECT_EQ(read_file(target() / "VBCABLE_Setup_x64.exe"), "MZ");
  EXPECT_EQ(read_file(target() / "docs" / "readme.txt"), "hi");
}

TEST_F(PackFolder, RefusesEntriesThatLeaveTheFolderBeforeWritingAnything) {
  for (const char* name : {"../x", "/abs", "a/../../x", "..\\x", "C:\\Windows\\x.sys"}) {
    SCOPED_TRACE(name);
    // The harmless entry comes first: had writing begun before all names were checked, first.txt
    // would be in target.
    auto zip = write_zip({{"first.txt", "1"}, {name, "evil"}});
    auto got = extract_pack(zip, target());
    ASSERT_FALSE(got);
    // The error quotes the name as stored, with its backslashes, not the form used for the check.
    EXPECT_EQ(got.error(), fmt::format("extract zip: entry '{}' leaves the target folder", name));
    EXPECT_TRUE(fs::is_empty(target()));
    EXPECT_FALSE(fs::exists(dir_.root() / "out" / "x"));
  }
}

TEST_F(PackFolder, ReportsUnreadableFiles) {
  EXPECT_EQ(extract_pack(dir_.root() / "absent.zip", target()),
            std::unexpected("open zip: No such file or directory"));
  std::ofstream(dir_.root() / "page.zip") << "<html>404</html>";
  EXPECT_EQ(extract_pack(dir_.root() / "page.zip", target()),
            std::unexpected("read zip: Not a zip archive"));
}

// A host whose devices, downloads and PowerShell are scripted; the temporary folder's
// name holds a single quote.
class CableHost : public ::testing::Test {
 public:
  CableHost() {
    host_.output_device_names = [this] {
      // Each is_installed call asks for the output names once, so checks_ numbers the calls: with
      // present_after_ = 2 the first two see only speakers and the third sees the cable.
      return ++checks_ > present_after_ ? std::vector<std::string>{"CABLE Input"}
                                        : std::vector<std::string>{"Speakers"};
    };
    host_.input_device_names = [] { return std::vector<std::string>{}; };
    host_.registry = &registry_;
    host_.file_exists = [](const std::string&) { return false; };
    host_.powershell = &shell_;
    host_.downloader = &downloader_;
    host_.verifier = &verifier_;
    // The quote puts ps_quote to use: left single, it would end the quoted path in the command.
    host_.temp_root = dir_.root() / "O'Neil";
    host_.sleep = [this](std::chrono::seconds s) { slept_ += s; };
    fs::create_directories(host_.temp_root);
    downloader_.answer = HttpResponse{200, make_zip({{std::string(kSetupProgram), "MZ"}})};
  }
  DriverInstallResult run(std::vector<std::string>* texts = nullptr) {
    return install(host_, [&](std::string t) {
      if (texts) texts->push_back(std::move(t));
    });
  }

  // Public because the FailCase functions, which stand outside the class, set these members.
  testing::ScopedConfigDir dir_;
  FakeRegistry registry_;
  FakePowerShell shell_;
  FakeDownloader downloader_;
  FakeVerifier verifier_;
  int checks_ = 0;
  // Never reached within a run: install makes at most 17 checks, one before the download, one
  // after the setup and 15 in the wait.
  int present_after_ = 1000;
  std::chrono::seconds slept_{0};
  Host host_;
};

TEST_F(CableHost, PresentCableIsOnlyConfigured) {
  present_after_ = 0;
  std::vector<std::string> texts;
  EXPECT_EQ(run(&texts), (DriverInstallResult{true, std::nullopt, "Already installed"}));
  // The first text comes twice because install reports it and then configure_devices does so
  // itself.
  EXPECT_EQ(texts, (std::vector<std::string>{"Configuring devices...", "Configuring devices...",
                                             "Installation complete"}));
  ASSERT_EQ(shell_.calls().size(), 1u);
  EXPECT_TRUE(shell_.calls()[0][1].starts_with("Get-PnpDevice -FriendlyName '*CABLE Output*'"));
  EXPECT_TRUE(downloader_.urls.empty());

  // Now no endpoint shows, and the registry key alone must count.
  present_after_ = 1000;
  checks_ = 0;
  registry_.add_key(RegistryRoot::LocalMachine, "SOFTWARE\\WOW6432Node\\VB-Audio\\Cable");
  EXPECT_EQ(run().message, "Already installed");
}

TEST_F(CableHost, InstallsTheCheckedSetupAndWaitsForTheDevice) {
  present_after_ = 2;  // the check before the download, one in the wait, then present
  std::vector<std::string> texts;
  EXPECT_EQ(run(&texts),
            (DriverInstallResult{true, std::nullopt, "Installation and configuration complete"}));
  EXPECT_EQ(texts, (std::vector<std::string>{"Downloading installer...", "Extracting installer...",
                                             "Installing (requires admin approval)...",
                                             "Waiting for device initialization...",
                                             "Configuring devices...", "Installation complete"}));
  EXPECT_EQ(downloader_.urls, std::vector<std::string>{std::string(kDefaultPackUrl)});
  // Check 2 comes straight after the setup and misses; one 2 s sleep later check 3 finds the
  // cable.
  EXPECT_EQ(slept_, std::chrono::seconds(2));
  ASSERT_EQ(verifier_.checked.size(), 1u);
  const fs::path setup = verifier_.checked[0];
  EXPECT_EQ(setup.filename(), kSetupProgram);
  ASSERT_GE(shell_.calls().size(), 1u);
  EXPECT_EQ(shell_.calls()[0],
            (std::vector<std::string>{
                "-Command", fmt::format("Start-Process -FilePath '{}' -ArgumentList '-i','-h' "
                                        "-Verb RunAs -Wait",
                                        ps_quote(setup.string()))}));
  EXPECT_NE(shell_.calls()[0][1].find("O''Neil"), std::string::npos);
  EXPECT_EQ(shell_.timeouts()[0], kSetupTimeout);
  EXPECT_TRUE(fs::is_empty(host_.temp_root)) << "the working folder is removed";
}

struct FailCase {
  const char* name;
  std::function<void(CableHost&)> arrange;
  // Must hold an error_type: the test dereferences it for the last progress text.
  DriverInstallResult expected;
};

class CableFailure : public CableHost, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CableFailure, EndsWithItsResult) {
  GetParam().arrange(*this);
  std::vector<std::string> texts;
  EXPECT_EQ(run(&texts), GetParam().expected);
  EXPECT_EQ(texts.back(), fmt::format("Failed: {}", *GetParam().expected.error_type));
  EXPECT_TRUE(fs::is_empty(host_.temp_root));
}

const std::string kDownload(kInstallDownloadFailed);
INSTANTIATE_TEST_SUITE_P(
    Steps, CableFailure,
    ::testing::Values(
        FailCase{"Unreachable",
                 [](CableHost& h) { h.downloader_.answer = std::unexpected("refused"); },
                 {false, kDownload, "download failed: refused"}},
        FailCase{"HttpStatus",
                 [](CableHost& h) {
                   // The status is checked before the body, so "gone" is never opened as an
                   // archive.
                   h.downloader_.answer = HttpResponse{404, "gone"};
                 },
                 {false, kDownload, "download failed: HTTP 404"}},
        FailCase{"ErrorPageWith200",
                 [](CableHost& h) {
                   // A success status gets past that check, and the page is refused when it is
                   // opened as a ZIP.
                   h.downloader_.answer = HttpResponse{200, "<html>sorry</html>"};
                 },
                 {false, kDownload, "read zip: Not a zip archive"}},
        FailCase{"NoSetupInPack",
                 [](CableHost& h) {
                   h.downloader_.answer = HttpResponse{200, make_zip({{"readme.txt", "x"}})};
                 },
                 {false, kDownload, "VBCABLE_Setup_x64.exe not found in extracted archive"}},
        FailCase{"HostileEntry",
                 [](CableHost& h) {
                   h.downloader_.answer = HttpResponse{200, make_zip({{"../x", "x"}})};
                 },
                 {false, kDownload, "extract zip: entry '../x' leaves the target folder"}},
        FailCase{"BadSignature",
                 [](CableHost& h) { h.verifier_.accept = false; },
                 {false, kDownload, "installer signature check failed"}},
        FailCase{
            "Refused",
            [](CableHost& h) { h.shell_.push(FakePowerShell::exited(1, "requires elevation")); },
            {false, "uac_denied", "uac_denied"}},
        FailCase{"SetupFailed",
                 [](CableHost& h) { h.shell_.push(FakePowerShell::exited(7)); },
                 {false, "install_failed", "installer exit code: 7"}},
        FailCase{"SetupHangs",
                 [](CableHost& h) {
                   // Of the run errors only TimedOut maps to "timeout"; the 300 s in the text is
                   // kSetupTimeout.
                   h.shell_.push(std::unexpected(RunError{RunError::Kind::TimedOut, {}}));
                 },
                 {false, "timeout", "installer timed out after 300 s"}},
        FailCase{
            "NoPowerShell",
            [](CableHost& h) {
              // Any other kind of run error ends as "install_failed" with the error's own text.
              h.shell_.push(std::unexpected(
                  RunError{RunError::Kind::SpawnFailed, std::string(kNoPowerShell)}));
            },
            {false, "install_failed", "run powershell: PowerShell is only available on Windows"}},
        FailCase{"DeviceNeverShows",
                 [](CableHost&) {},
                 {false, "timeout", "Device not detected after 30 seconds"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CableHost, SecondInstallMeanwhileIsRefusedAndLeavesTheFirstsFolder) {
  std::optional<DriverInstallResult> inner;
  bool folder_kept = false;
  // The nested call runs on the same thread while the outer one is inside get, so the overlap
  // needs no timing. The outer call has its folder by then, and the refused one must return
  // without touching it.
  downloader_.during = [&] {
    inner = install(host_, [](std::string) {});
    folder_kept = !fs::is_empty(host_.temp_root);
  };
  (void)run();
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner, (DriverInstallResult{false, std::string(kInstallAlreadyInstalling),
                                         "Installation already in progress"}));
  EXPECT_TRUE(folder_kept);
}

TEST(SignatureVerifier, RefusesEverythingOnThisPlatform) {
  // The answer doesn't depend on the file: the verifier refuses without looking at the path.
  EXPECT_FALSE(system_signature_verifier().verify("/bin/sh"));
}

}  // namespace
}  // namespace sonvex_core::platform::vbcable
