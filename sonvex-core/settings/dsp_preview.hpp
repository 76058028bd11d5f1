#pragma once
// Processing-settings changes that sound at once and reach settings.json later: a
// slider being dragged changes the live record at every step, while the file gets
// the latest record only when the owner calls save() (a few times a second). Until
// a save succeeds the live record runs ahead of the file; a failed save puts the
// live record back to what the file last got, so the two never stay apart.
//
//   DspPreview preview;
//   preview.show(controls, settings);   // live now, file untouched
//   preview.save();                     // file and live agree again
//
// Thread: any. show() never waits for the disk: it takes only its own short lock
// and the settings' write lock. save() holds the live settings' update mutex across
// the disk write, as update_dsp_settings does. Order: update mutex, own lock, the
// settings' lock.
// Owns: the changes shown and not yet saved.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "sonvex-audio/dsp/settings.hpp"
#include "sonvex-core/session/runtime_controls.hpp"

namespace sonvex_core::settings {

class DspPreview {
 public:
  // Sanitises the record and names the plugin nodes in its chain as
  // update_dsp_settings does, then makes it live. Error, with nothing changed: the
  // echo canceller's reason text when aecEnabled is switched on and the capability
  // names one.
  [[nodiscard]] std::expected<void, std::string> show(const session::RuntimeControls& controls,
                                                      sonvex_audio::dsp::AudioDspSettings settings);

  // Saves the members the changes shown since the last save changed, on top of what
  // settings.json holds now. Nothing shown: success, nothing written. On success the
  // stored record becomes live, unless a newer change was shown meanwhile (that one
  // stays live for the next save), and the plugins hear of it. Error "Failed to
  // persist settings: {}": the live record goes back to the last one stored, unless a
  // newer change was shown meanwhile, whose save then covers this one's members too.
  [[nodiscard]] std::expected<void, std::string> save();

  // Shown and not yet saved.
  [[nodiscard]] bool unsaved() const;

 private:
  struct Unsaved {
    session::RuntimeControls controls;
    sonvex_audio::dsp::AudioDspSettings base;    // live before the first change shown
    sonvex_audio::dsp::AudioDspSettings wanted;  // the latest change shown
  };

  mutable std::mutex mutex_;
  std::optional<Unsaved> unsaved_;  // guarded by mutex_
  std::uint64_t shown_ = 0;         // guarded by mutex_: changes shown so far
};

}  // namespace sonvex_core::settings
