#pragma once
#include <boost/json/memory_resource.hpp>

// Memory for large parsed values. Fresh memory costs a page fault for every
// page first touched, and a registry of 100,000 servers takes some 50 MB as
// values: in 4 KiB pages that is over 10,000 faults, more time than the
// parsing itself. Blocks of 2 MiB and more therefore come straight from the
// kernel, aligned to and marked for transparent huge pages (one fault per
// 2 MiB where the kernel offers them, ordinary pages where it does not);
// smaller ones come from the ordinary heap. One for the whole program.
boost::json::memory_resource* huge_page_memory();
