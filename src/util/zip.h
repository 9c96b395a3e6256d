// ZIP archives of stored (uncompressed) entries, written by us for the uploads of local
// directories, and the check whether a local file is a ZIP archive: the CRC-32
// (util/crc32.h), the writer and its sinks (util/zip_writer.h), the packing of a tree
// (util/zip_pack.h) and the inspector (util/zip_inspect.h).
#pragma once

#include "util/crc32.h"
#include "util/zip_inspect.h"
#include "util/zip_pack.h"
#include "util/zip_writer.h"
