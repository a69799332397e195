#pragma once

// A memory resource that counts what it hands out and can refuse the k-th request, for
// tests of code that takes its buffers from a std::pmr::memory_resource.

#include <memory_resource>
#include <new>
#include <vector>

namespace ztest {

class CountingResource final : public std::pmr::memory_resource {
public:
    explicit CountingResource(int refuseAt = -1) : refuseAt_(refuseAt) {}
    std::vector<size_t> sizes;  // every allocation, in order
    int live = 0;
    size_t liveBytes = 0;

private:
    void* do_allocate(size_t bytes, size_t alignment) override
    {
        if (refuseAt_ >= 0 && static_cast<int>(sizes.size()) == refuseAt_) throw std::bad_alloc();
        sizes.push_back(bytes);
        ++live;
        liveBytes += bytes;
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* p, size_t bytes, size_t alignment) override
    {
        --live;
        liveBytes -= bytes;
        std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    int refuseAt_;
};

}  // namespace ztest
