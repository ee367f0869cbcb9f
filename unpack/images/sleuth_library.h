// The Sleuth Kit, loaded when a file system is first to be read, not with
// the program: its library brings some fifty others with it (libewf's and
// libafflib's network and crypto libraries), which would double every
// run's start and memory. Workers load it before they enter their sandbox.
#pragma once

#include <tsk/libtsk.h>

namespace vorlane::unpack {

struct SleuthLibrary {
    decltype(&::tsk_error_get_errno) error_get_errno;
    decltype(&::tsk_error_reset) error_reset;
    decltype(&::tsk_img_open_external) img_open_external;
    decltype(&::tsk_img_close) img_close;
    decltype(&::tsk_fs_open_img) fs_open_img;
    decltype(&::tsk_fs_close) fs_close;
    decltype(&::tsk_fs_dir_open_meta) fs_dir_open_meta;
    decltype(&::tsk_fs_dir_getsize) fs_dir_getsize;
    decltype(&::tsk_fs_dir_get) fs_dir_get;
    decltype(&::tsk_fs_dir_close) fs_dir_close;
    decltype(&::tsk_fs_file_open_meta) fs_file_open_meta;
    decltype(&::tsk_fs_file_close) fs_file_close;
    decltype(&::tsk_fs_file_attr_getsize) fs_file_attr_getsize;
    decltype(&::tsk_fs_file_attr_get_idx) fs_file_attr_get_idx;
    decltype(&::tsk_fs_attr_read) fs_attr_read;
};

// The library, loaded on the first call; null when it cannot be (then
// file systems are not read, and each is Unsupported Archive).
const SleuthLibrary* sleuthLibrary();

}  // namespace vorlane::unpack
