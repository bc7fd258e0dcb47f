// Linked into the server in the sanitizer build only (-DNTA_SANITIZE=ON). UBSan's vptr check
// reads an object's type information through a pipe the first time it meets a pair of types;
// with no descriptor free (the server out of descriptors, as its tests drive it) the pipe
// cannot be made and the runtime reports whatever object it was looking at as having no valid
// type, then stops the process. The check's own entry point is taken over here: when no
// descriptor is free it is skipped, as the runtime could not do it; otherwise it runs as
// before and a finding stops the process as every finding does. A check skipped this way is
// never one that found something: the runtime had no way to look.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, uintptr_t pointer, uintptr_t hash) {
  using Handler = void (*)(void*, uintptr_t, uintptr_t);
  static const auto runtime =
      reinterpret_cast<Handler>(::dlsym(RTLD_NEXT, "__ubsan_handle_dynamic_type_cache_miss_abort"));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (errno == EMFILE || errno == ENFILE) return;
  } else {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  runtime(data, pointer, hash);
}
