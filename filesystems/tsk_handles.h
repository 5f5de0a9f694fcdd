#pragma once

#include <tsk/libtsk.h>

#include <memory>

// A file and a folder of a filesystem The Sleuth Kit opened, closed when they go.

struct FileCloser
{
    void operator()(TSK_FS_FILE* file) const { tsk_fs_file_close(file); }
};
using File = std::unique_ptr<TSK_FS_FILE, FileCloser>;

struct FolderCloser
{
    void operator()(TSK_FS_DIR* folder) const { tsk_fs_dir_close(folder); }
};
using Folder = std::unique_ptr<TSK_FS_DIR, FolderCloser>;
