#pragma once
// Memory kept for the next object of a type: each connection makes and
// frees the same few objects, and with their memory kept, one costs no
// allocation once the first few have come and gone.
//
// A type opts in by deriving from KeepsSpareBlocks<Type>, whose operator
// new and delete take and leave blocks of the type's size. At most
// MaxSpareBlocks are kept a type; the rest go back to the heap, as do
// objects of a larger type derived from it. Like everything in net, it is
// used from the event loop's one thread only.
//
// Under AddressSanitizer the blocks are kept too, so that its runs use the
// memory as a release build does, and a kept block is poisoned until it is
// handed out again: a use of an object freed into the pool is reported as a
// use of a freed object would be.

#include <cstddef>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace net {

inline constexpr std::size_t MaxSpareBlocks = 64;

template <typename Type> class KeepsSpareBlocks {
public:
    static void *operator new(std::size_t size)
    {
        std::vector<void *> &spare = kept().blocks;
        if (size != sizeof(Type) || spare.empty())
            return ::operator new(size);
        void *block = spare.back();
        spare.pop_back();
        unpoison(block);
        return block;
    }

    static void operator delete(void *block, std::size_t size) noexcept
    {
        std::vector<void *> &spare = kept().blocks;
        if (size != sizeof(Type) || spare.size() >= MaxSpareBlocks) {
            ::operator delete(block);
            return;
        }
        poison(block);
        spare.push_back(block); // within the room reserved: no allocation
    }

private:
    // Where AddressSanitizer runs, a kept block may not be used until it
    // is handed out again.
    static void poison([[maybe_unused]] void *block)
    {
#ifdef ASAN_POISON_MEMORY_REGION
        ASAN_POISON_MEMORY_REGION(block, sizeof(Type));
#endif
    }
    static void unpoison([[maybe_unused]] void *block)
    {
#ifdef ASAN_UNPOISON_MEMORY_REGION
        ASAN_UNPOISON_MEMORY_REGION(block, sizeof(Type));
#endif
    }

    struct Kept {
        Kept() { blocks.reserve(MaxSpareBlocks); }
        ~Kept()
        {
            for (void *block : blocks) {
                unpoison(block);
                ::operator delete(block);
            }
        }
        std::vector<void *> blocks;
    };
    static Kept &kept()
    {
        static Kept spares;
        return spares;
    }
};

} // namespace net
