// The handle table: slots in chunks that are never freed, freed slots in line.
#include "capi/Handles.h"

#include <array>
#include <atomic>
#include <mutex>

namespace vm30::capi {

namespace {

// A handle's bits, from the lowest: slot number + 1, kind, generation (as
// many bits as the pointer has left); all of it scrambled with kSalt, so
// that small numbers, which hosts pass by mistake, name no live slot.
constexpr unsigned kIndexBits = 16;
constexpr unsigned kKindBits = 2;
constexpr unsigned kGenerationShift = kIndexBits + kKindBits;
constexpr std::uintptr_t kGenerationMask =
    ~std::uintptr_t{0} >> kGenerationShift;  // generations wrap within this
constexpr auto kSalt = static_cast<std::uintptr_t>(0x9E3779B97F4A7C15ULL);
constexpr std::size_t kCapacity = (std::size_t{1} << kIndexBits) - 1;
constexpr std::size_t kChunkSize = 1024;
constexpr std::size_t kChunks = (kCapacity + kChunkSize - 1) / kChunkSize;
// Freed slots wait in line this long before one is taken again, so that a
// stale handle's slot is seldom the one just freed.
constexpr std::size_t kReuseAfter = 256;

struct Slot {
    // The handle's value while the slot is live, 0 while free: one load
    // compares kind, generation and slot at once.
    std::atomic<std::uintptr_t> live{0};
    std::atomic<void*> object{nullptr};
    std::uintptr_t generation = 0;  // of the next handle of this slot
    std::uint32_t nextFree = 0;     // the free list's next slot + 1
};

struct Table {
    std::array<std::atomic<Slot*>, kChunks> chunks{};
    std::mutex lock;             // for adding and removing; FindHandle takes none
    std::size_t used = 0;        // slots handed out at least once
    std::uint32_t freeHead = 0;  // slot + 1, 0: none
    std::uint32_t freeTail = 0;
    std::size_t freeCount = 0;
};

// Constant-initialized where std::mutex is a literal type (POSIX), so that
// a lookup from a signal handler runs no constructor; its chunks are never
// freed.
Table& TheTable() noexcept {
    static Table table;
    return table;
}

Slot* SlotAt(const Table& table, std::size_t index) noexcept {
    Slot* chunk = table.chunks[index / kChunkSize].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[index % kChunkSize];
}

std::uintptr_t Compose(std::size_t index, HandleKind kind, std::uintptr_t generation) noexcept {
    return kSalt ^ (((generation & kGenerationMask) << kGenerationShift) |
                    (std::uintptr_t{static_cast<std::uint8_t>(kind)} << kIndexBits) |
                    static_cast<std::uintptr_t>(index + 1));
}

// The slot number (index + 1) a handle names, 0 for none.
std::uint32_t NumberOf(std::uintptr_t handle) noexcept {
    return static_cast<std::uint32_t>((handle ^ kSalt) & ((std::uintptr_t{1} << kIndexBits) - 1));
}

// The slot a handle names, or null for a value that names none.
Slot* SlotOf(std::uintptr_t handle) noexcept {
    const std::size_t number = NumberOf(handle);
    if (number == 0 || number > kCapacity) {
        return nullptr;
    }
    return SlotAt(TheTable(), number - 1);
}

// A slot for a new handle under the table's lock: a freed one once enough
// wait, else a fresh one, else any freed one.
std::size_t TakeSlot(Table& table) {
    const bool reuse =
        table.freeCount >= kReuseAfter || (table.used == kCapacity && table.freeCount > 0);
    if (reuse) {
        const std::size_t index = table.freeHead - 1;
        Slot* slot = SlotAt(table, index);
        table.freeHead = slot->nextFree;
        if (table.freeHead == 0) {
            table.freeTail = 0;
        }
        --table.freeCount;
        return index;
    }
    if (table.used == kCapacity) {
        throw ArgumentError("too many objects of vm30c alive at once (" +
                            std::to_string(kCapacity) + ")");
    }
    const std::size_t index = table.used;
    auto& chunk = table.chunks[index / kChunkSize];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
        chunk.store(new Slot[kChunkSize], std::memory_order_release);
    }
    ++table.used;
    return index;
}

}  // namespace

std::uintptr_t AddHandle(HandleKind kind, void* object) {
    Table& table = TheTable();
    const std::lock_guard guard(table.lock);
    const std::size_t index = TakeSlot(table);
    Slot& slot = *SlotAt(table, index);
    std::uintptr_t handle = Compose(index, kind, slot.generation);
    if (handle == 0) {  // a handle is never null
        slot.generation = (slot.generation + 1) & kGenerationMask;
        handle = Compose(index, kind, slot.generation);
    }
    slot.object.store(object, std::memory_order_relaxed);
    slot.live.store(handle, std::memory_order_release);
    return handle;
}

void* FindHandle(HandleKind kind, std::uintptr_t handle) noexcept {
    if ((((handle ^ kSalt) >> kIndexBits) & ((1U << kKindBits) - 1)) !=
        static_cast<std::uint8_t>(kind)) {
        return nullptr;
    }
    const Slot* slot = SlotOf(handle);
    if (slot == nullptr || slot->live.load(std::memory_order_acquire) != handle) {
        return nullptr;
    }
    return slot->object.load(std::memory_order_relaxed);
}

void RemoveHandle(HandleKind kind, std::uintptr_t handle) noexcept {
    if (FindHandle(kind, handle) == nullptr) {
        return;
    }
    Table& table = TheTable();
    const std::lock_guard guard(table.lock);
    Slot* slot = SlotOf(handle);
    if (slot->live.load(std::memory_order_relaxed) != handle) {
        return;
    }
    slot->live.store(0, std::memory_order_release);
    slot->object.store(nullptr, std::memory_order_relaxed);
    slot->generation = (slot->generation + 1) & kGenerationMask;
    slot->nextFree = 0;
    const std::uint32_t number = NumberOf(handle);
    if (table.freeTail == 0) {
        table.freeHead = number;
    } else {
        SlotAt(table, table.freeTail - 1)->nextFree = number;
    }
    table.freeTail = number;
    ++table.freeCount;
}

}  // namespace vm30::capi
