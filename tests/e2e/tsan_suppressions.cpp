// ThreadSanitizer cannot follow two kinds of synchronisation this program relies on:
// libpulse's own atomics (the library is not instrumented), and asio's executor
// reference counts, which order their last release with std::atomic_thread_fence, a
// fence ThreadSanitizer does not model. Both show up as races that are not.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n"
         "race:pa_srbchannel_read\n"
         "race:pa_iochannel_read_with_ancil_data\n"
         "race:pa_packet_new_data\n"
         "race:pa_tagstruct_put_arbitrary\n"
         "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif
