#include "sonvex-core/plugins/plugin_host.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>
#include <string_view>

#include "sonvex-log/log.hpp"

namespace sonvex_core::plugins {

namespace {

constexpr std::string_view kNodePrefix = "Plugin:";
constexpr std::string_view kAllNodes = "Plugins";
constexpr std::string_view kAec = "AEC";

const std::shared_ptr<spdlog::logger>& logger() {
  static auto l = sonvex_log::get("sonvex_core::plugins");
  return l;
}

bool is_node_entry(std::string_view entry) {
  return entry.size() >= kNodePrefix.size() && entry.starts_with(kNodePrefix);
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Offers the message to the connected phone's control channel without waiting.
std::expected<void, std::string> offer_to_phone(PhoneSenderSlot& slot, const BusMessage& message) {
  sonvex_protocol::MessageWrapper wrapper;
  wrapper.plugin_message = message.to_wire();
  return slot.with_lock(
      [&](std::optional<session::ControlSender>& sender) -> std::expected<void, std::string> {
        if (!sender) return std::unexpected(std::string("no phone connected"));
        auto sent = sender->try_send(std::move(wrapper));
        if (!sent.ok()) return std::unexpected(std::string(runtime::error_text(sent.status)));
        return {};
      });
}

// The bus's road to the phone: the phone sender slot.
class SenderSlotLink final : public sonvex_plugin::PhoneLink {
 public:
  explicit SenderSlotLink(std::shared_ptr<PhoneSenderSlot> slot) : slot_(std::move(slot)) {}
  std::expected<void, sonvex_plugin::PluginError> send(const BusMessage& message) override {
    if (auto sent = offer_to_phone(*slot_, message); !sent) {
      return std::unexpected(sonvex_plugin::PluginError::make(
          sonvex_plugin::PluginErrorKind::MessageDelivery, sent.error()));
    }
    return {};
  }
  bool is_connected() const override {
    return slot_->with_lock(
        [](const std::optional<session::ControlSender>& s) { return s.has_value(); });
  }

 private:
  std::shared_ptr<PhoneSenderSlot> slot_;
};

}  // namespace

void sync_plugin_nodes(std::vector<std::string>& chain, const std::vector<std::string>& node_ids,
                       const std::vector<std::string>& multi_ids) {
  std::set<std::string, std::less<>> seen;
  std::erase_if(chain, [&](const std::string& entry) {
    if (!is_node_entry(entry)) return false;
    std::string id = entry.substr(kNodePrefix.size());
    if (!contains(node_ids, id)) return true;
    if (contains(multi_ids, id)) {
      seen.insert(std::move(id));
      return false;
    }
    return !seen.insert(std::move(id)).second;
  });

  auto insert_missing = [&](std::size_t at) {
    for (const auto& id : node_ids) {
      if (!seen.insert(id).second) continue;
      chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at++),
                   std::string(kNodePrefix) + id);
    }
  };

  if (auto all = std::find(chain.begin(), chain.end(), kAllNodes); all != chain.end()) {
    const auto at = static_cast<std::size_t>(all - chain.begin());
    chain.erase(all);
    insert_missing(at);
  }

  std::size_t at = chain.size();
  auto last_node = std::find_if(chain.rbegin(), chain.rend(),
                                [](const std::string& e) { return is_node_entry(e); });
  if (last_node != chain.rend()) {
    at = static_cast<std::size_t>(chain.rend() - last_node);
  } else if (auto aec = std::find(chain.begin(), chain.end(), kAec); aec != chain.end()) {
    at = static_cast<std::size_t>(aec - chain.begin()) + 1;
  }
  insert_missing(at);
}

std::shared_ptr<PluginHost> PluginHost::create(std::shared_ptr<FrontendServices> services) {
  std::shared_ptr<PluginHost> host(new PluginHost(std::move(services)));
  host->bus_ = std::make_shared<MessageBus>(
      std::make_shared<SenderSlotLink>(host->phone_sender_),
      [weak = std::weak_ptr<const PluginHost>(host)](
          const BusMessage& m) -> std::expected<void, sonvex_plugin::PluginError> {
        if (auto h = weak.lock()) return h->route_message(m);
        return {};
      });
  return host;
}

PluginHost::PluginHost(std::shared_ptr<FrontendServices> services)
    : services_(std::move(services)), phone_sender_(std::make_shared<PhoneSenderSlot>()) {}

void PluginHost::attach_controls(session::RuntimeControls controls) {
  // The controls name this host; kept as they are they would keep it alive forever.
  controls.plugin_host.reset();
  {
    std::lock_guard lock(controls_mutex_);
    if (!controls_) {
      controls_ = std::move(controls);
      return;
    }
  }
  logger()->warn("[plugins] runtime controls attached twice, keeping the first");
}

std::optional<session::RuntimeControls> PluginHost::controls() const {
  std::optional<session::RuntimeControls> controls;
  {
    std::lock_guard lock(controls_mutex_);
    controls = controls_;
  }
  if (controls) controls->plugin_host = std::const_pointer_cast<PluginHost>(shared_from_this());
  return controls;
}

void PluginHost::start() {
  // No plugin can be loaded yet, so none is enabled.
}

void PluginHost::sync_dsp_chain(sonvex_audio::dsp::SharedDspSettings& settings) const {
  const auto ids = registry_.node_ids();
  const auto multi = registry_.multi_node_list();
  std::unique_lock lock(settings.mutex);
  sync_plugin_nodes(settings.value.processing_chain, ids, multi);
}

void PluginHost::apply_dsp_nodes(sonvex_audio::dsp::AudioDspSettings& settings) const {
  sync_plugin_nodes(settings.processing_chain, registry_.node_ids(), registry_.multi_node_list());
}

void PluginHost::dispatch_event(const HostEvent&) const {
  // No plugin instance is loaded to receive it.
}

std::expected<void, sonvex_plugin::PluginError> PluginHost::route_message(const BusMessage&) const {
  // No plugin instance is loaded under any id: every message is dropped silently.
  return {};
}

std::expected<void, std::string> PluginHost::send_to_phone(const BusMessage& message) const {
  return offer_to_phone(*phone_sender_, message);
}

}  // namespace sonvex_core::plugins
