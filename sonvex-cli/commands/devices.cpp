/*
 * Prints the audio outputs, the ADB devices and the virtual microphone's state, and installs that
 * microphone. Each listing first asks its source, then turns a failure or an empty answer into a
 * line of text, so its caller gets no error back. Installation is split in two: an installer
 * function does the platform's work and reports progress, while the command prints that progress,
 * then the result, and returns whether it succeeded.
 */
#include "sonvex-cli/commands/devices.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "sonvex-cli/console_event_sink.hpp"
#include "sonvex-core/platform/adb/adb.hpp"
#include "sonvex-core/platform/steam_audio.hpp"
#include "sonvex-core/platform/vbcable.hpp"
#include "sonvex-core/platform/virtual_sink.hpp"

namespace sonvex_cli::commands {

namespace adb = sonvex_core::platform::adb;
namespace steam_audio = sonvex_core::platform::steam_audio;

// The list comes in as a function, so the text can be produced without a sound system. The
// numbering starts at 1: two names are printed as "1." and "2.".
void devices(const OutputDeviceList& list, const Console& console) {
  auto names = list();
  if (names.empty()) {
    write(console.out, "no audio output devices found\n");
    return;
  }
  std::string text = "audio output devices:\n";
  for (std::size_t i = 0; i < names.size(); ++i) text += fmt::format("  {}. {}\n", i + 1, names[i]);
  write(console.out, text);
}

// Only a failed query goes to standard error. An empty list is a normal answer and goes to
// standard output.
void adb_devices(const Console& console) {
  auto found = adb::list_devices();
  if (!found) {
    write(console.err, fmt::format("failed to list ADB devices: {}\n", found.error()));
    return;
  }
  if (found->empty()) {
    write(console.out, "no ADB devices found\n");
    return;
  }
  std::string text = "ADB devices:\n";
  for (const auto& device : *found) {
    text += fmt::format("  {} ({}) - {}\n", device.serial, device.state, device.description);
  }
  write(console.out, text);
}

// The two platforms have different microphones, so the build decides which state is reported;
// neither branch changes anything.
void mics_status(const Console& console) {
#ifdef _WIN32
  write(console.out, fmt::format("Steam Streaming Microphone status:\n  installed: {}\n",
                                 steam_audio::endpoint_present()));
  write(console.out, fmt::format("  driver package: {}\n", steam_audio::is_installed()));
#else
  // What `mics --install` creates here: the sound server's two Sonvex devices.
  namespace virtual_sink = sonvex_core::platform::virtual_sink;
  // Holds either the state of both devices or an error text. The error must be ruled out before
  // the fields are read, and it is printed in place of the two device lines.
  const auto present = virtual_sink::presence();
  std::string text = "Sonvex virtual microphone status:\n";
  if (!present) {
    text += fmt::format("  {}\n", present.error());
  } else {
    text += fmt::format("  {} (Sonvex plays into it): {}\n", virtual_sink::kSinkDescription,
                        present->sink);
    text += fmt::format("  {} (applications record from it): {}\n",
                        virtual_sink::kSourceDescription, present->source);
    // The sink and the source are both needed for the microphone to work, so the hint appears even
    // when just one of them is missing.
    if (!present->sink || !present->source) {
      text += "  create them with: sonvex-cli mics --install\n";
    }
  }
  write(console.out, text);
#endif
}

MicsInstaller steam_installer() {
  return [](const std::function<void(std::string)>& progress) {
    return steam_audio::install(std::nullopt, progress);
  };
}

// Chosen at build time. Callers that need the Steam driver's behaviour on any platform use
// steam_installer directly.
MicsInstaller platform_installer() {
#ifdef _WIN32
  return steam_installer();
#else
  return [](const std::function<void(std::string)>& progress) {
    return sonvex_core::platform::vbcable::install(progress);
  };
#endif
}

bool mics_install(const Console& console, const MicsInstaller& install) {
  auto out = sonvex_core::terminal::ConsoleWriter::start(console.out);
  auto sink = std::make_shared<ConsoleEventSink>(false, out);
  // The callback holds sink by reference, so an installer may call it only until it returns and
  // must not keep it for later.
  auto result =
      install([&sink](std::string text) { sink->virtual_audio_install_progress(std::move(text)); });
  // The progress lines first.
  (void)out->flush_for(sonvex_core::terminal::ConsoleWriter::kStopLimit);
  // This write goes straight to the stream and not through the ConsoleWriter, so the flush before
  // it is what keeps the order. The flush result is ignored: if its time limit passes, the result
  // is printed all the same.
  write(console.out, fmt::format("{}\n", sonvex_core::platform::to_json(result).dump(2)));
  return result.success;
}

}  // namespace sonvex_cli::commands
