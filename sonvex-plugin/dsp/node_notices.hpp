#pragma once
// Lines about processing nodes that the audio thread may not write itself (a log
// line allocates and takes the sink's lock): it drops a fixed-size notice into a free
// slot without waiting, and a thread of its own writes the line.
//
//   notices.start();                              // any thread but the audio thread
//   notices.post_cut_off("dev.x.gain", 3, 14200, 2500);  // the audio thread
//   notices.post_failure("dev.x.gain", 1, error);          // the audio thread
//
// Thread: post_* on any thread, never waits nor allocates; start and the destructor
// on others. Owns: the writer thread, stopped and joined (1 s) by the destructor.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "sonvex-audio/thread/named_thread.hpp"
#include "sonvex-plugin/plugin_error.hpp"

namespace sonvex_plugin::dsp {

class NodeNotices {
 public:
  NodeNotices();
  ~NodeNotices();
  NodeNotices(const NodeNotices&) = delete;
  NodeNotices& operator=(const NodeNotices&) = delete;

  // Starts the writer once; a failure to start it is logged and posts stay unwritten.
  void start();
  // "[plugins] dsp node {id} overran its share of the block {times} times in a row
  // (last {took_us} µs of {share_us} µs), cut off until the plugin is enabled again".
  // False when every slot is taken (the line is lost, the cut-off holds anyway).
  bool post_cut_off(std::string_view node_id, std::uint32_t times, std::uint32_t took_us,
                    std::uint32_t share_us) noexcept;
  // The in_a_row-th failure in a row of a node's process call: 1 gives "[plugins] dsp
  // node {id} failed: {error}" (a warning), kMaxNodeFailures "… failed {n} frames in
  // a row, skipping it until the plugin is enabled again: {error}" (an error). The
  // error's text is cut at 256 bytes. False when every slot is taken.
  bool post_failure(std::string_view node_id, std::uint32_t in_a_row,
                    const PluginError& error) noexcept;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::once_flag started_;
  sonvex_audio::thread::NamedThread writer_;
};

}  // namespace sonvex_plugin::dsp
