/*
 * Loads the library at run time and fills a table of its functions, which callers use in place of
 * linked symbols. The table is given out only when every name was found; otherwise the result is
 * null. The handle is never closed, so the pointers stay valid.
 */
#include "unpack/images/sleuth_library.h"

#include <dlfcn.h>

#include <mutex>

namespace vorlane::unpack {
namespace {

template <typename F>
bool bind(void* handle, const char* name, F& out) {
    // The cast checks nothing: a name paired with the wrong field would compile and fail only when
    // called.
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

SleuthLibrary* load() {
    // RTLD_NOW makes an unresolved function fail here, not at its first call later.
    void* handle = ::dlopen("libtsk.so.19", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static SleuthLibrary lib;
    const bool ok = bind(handle, "tsk_error_get_errno", lib.error_get_errno) &&
                    bind(handle, "tsk_error_reset", lib.error_reset) &&
                    bind(handle, "tsk_img_open_external", lib.img_open_external) &&
                    bind(handle, "tsk_img_close", lib.img_close) && bind(handle, "tsk_fs_open_img", lib.fs_open_img) &&
                    bind(handle, "tsk_fs_close", lib.fs_close) &&
                    bind(handle, "tsk_fs_dir_open_meta", lib.fs_dir_open_meta) &&
                    bind(handle, "tsk_fs_dir_getsize", lib.fs_dir_getsize) &&
                    bind(handle, "tsk_fs_dir_get", lib.fs_dir_get) && bind(handle, "tsk_fs_dir_close", lib.fs_dir_close) &&
                    bind(handle, "tsk_fs_file_open_meta", lib.fs_file_open_meta) &&
                    bind(handle, "tsk_fs_file_close", lib.fs_file_close) &&
                    bind(handle, "tsk_fs_file_attr_getsize", lib.fs_file_attr_getsize) &&
                    bind(handle, "tsk_fs_file_attr_get_idx", lib.fs_file_attr_get_idx) &&
                    bind(handle, "tsk_fs_attr_read", lib.fs_attr_read);
    return ok ? &lib : nullptr;
}

}  // namespace

const SleuthLibrary* sleuthLibrary() {
    // Set once, even when threads race to it; a failed load is remembered as null and not tried
    // again.
    static SleuthLibrary* lib = load();
    return lib;
}

}  // namespace vorlane::unpack
