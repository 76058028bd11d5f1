// ThreadSanitizer cannot see libpulse's own atomics (the library is not instrumented) and
// reports races inside these functions of it; our side of every call holds its main loop
// lock, which it does see. Asio frees a shared executor after a std::atomic_thread_fence,
// which ThreadSanitizer does not model either.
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
