#pragma once

#include <cstddef>
#include <cstdint>

#include <caffe2/serialize/read_adapter_interface.h>

namespace zembrix {

// The loader's view of one archive in the model library's memory. It owns nothing: the
// bytes belong to the library and must stay valid while the load that reads them runs.
class MemAdapter : public caffe2::serialize::ReadAdapterInterface {
public:
    MemAdapter(const void* archive, std::uint64_t length);

    std::size_t size() const override;
    // Copies the span of at most n bytes that starts at pos, cut at the end of the archive;
    // the number of bytes copied, 0 from the end on.
    std::size_t read(std::uint64_t pos, void* buf, std::size_t n, const char* what = "") const override;

    const unsigned char* bytes;
    std::uint64_t byteCount;
};

}  // namespace zembrix
