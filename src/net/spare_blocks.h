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

#include <cstddef>
#include <new>
#include <vector>

namespace net {

// Under AddressSanitizer none are kept, so that it still sees every use of
// a freed object.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t MaxSpareBlocks = 0;
#else
inline constexpr std::size_t MaxSpareBlocks = 64;
#endif

template <typename Type> class KeepsSpareBlocks {
public:
    static void *operator new(std::size_t size)
    {
        std::vector<void *> &spare = kept().blocks;
        if (size != sizeof(Type) || spare.empty())
            return ::operator new(size);
        void *block = spare.back();
        spare.pop_back();
        return block;
    }

    static void operator delete(void *block, std::size_t size) noexcept
    {
        std::vector<void *> &spare = kept().blocks;
        if (size != sizeof(Type) || spare.size() >= MaxSpareBlocks) {
            ::operator delete(block);
            return;
        }
        spare.push_back(block); // within the room reserved: no allocation
    }

private:
    struct Kept {
        Kept() { blocks.reserve(MaxSpareBlocks); }
        ~Kept()
        {
            for (void *block : blocks)
                ::operator delete(block);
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
