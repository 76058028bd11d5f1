#pragma once
// The callback through which plugin processing nodes run inside the chain.
#include <cstddef>
#include <span>
#include <string_view>

namespace sonvex_audio::dsp {

// Runs the plugin nodes that one chain entry names on the block, in place.
// The plugin registry builds it; AudioDsp owns it and calls it on the audio
// thread for every "Plugins" and "Plugin:<id>" entry of every emitted block.
//
// Real-time: process() must not allocate, do I/O or wait on anything but locks
// whose holders only swap small values; it may change the samples, not their
// count. The one exception is a plugin's own lock: a node's process waits while
// the same plugin's event or message handler runs on another thread, so a slow
// handler delays the block (the handlers run under the plugin's fuel or its own
// discipline).
class PluginProcessor {
 public:
  virtual ~PluginProcessor() = default;

  // entry: "Plugins", or "Plugin:" followed by a node id; borrowed for the call.
  // occurrence: 0 for "Plugins"; for a "Plugin:" entry, how many entries equal to
  // it come before it in the chain.
  // samples: the whole interleaved block at this point of the chain (48 kHz).
  // channels: the channel count given to AudioDsp::process.
  // queued_ms: the output-queue fill given to AudioDsp::process.
  virtual void process(std::string_view entry, std::size_t occurrence, std::span<float> samples,
                       std::size_t channels, double queued_ms) = 0;
};

}  // namespace sonvex_audio::dsp
