// The rollback floor's two copies in sectors 1 and 2: what a device holding each mix of absent,
// damaged, torn, older and newer copies reads as its floor, and how a raise writes them so
// that no single torn write lowers it.
#include "storage/rollback_floor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/results.h"
#include "tests/support/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Sector(const RollbackFloorRecord& r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
    return Bytes(p, p + sizeof r);
}

TEST(RollbackFloor, RecordLayout) {
    // The check is the common CRC-32 (its check value over "123456789").
    EXPECT_EQ(RollbackFloor::Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
    const Bytes s = Sector(RollbackFloor::Record(0x01020304, 7));
    ASSERT_EQ(s.size(), 512u);
    const Bytes head = {'U', 'P', 'D', 'F', 'L', 'O', 'O', 'R', 4, 3, 2, 1, 7, 0, 0, 0};
    EXPECT_EQ(Bytes(s.begin(), s.begin() + 16), head);
    const uint32_t crc = RollbackFloor::Crc32(head.data(), head.size());
    EXPECT_EQ(Bytes(s.begin() + 16, s.begin() + 20),
              (Bytes{uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)}));
    EXPECT_EQ(Bytes(s.begin() + 20, s.end()), Bytes(492, 0));
}

// What a copy's sector holds.
enum class Held { kAbsent, kDamaged, kTorn, kOld, kNew, kWrongMagic };

Bytes SectorOf(Held h) {
    Bytes s;
    switch (h) {
        case Held::kAbsent:
            return Bytes(512, 0);
        case Held::kDamaged:  // a bit of the level flipped: it would claim 13
            s = Sector(RollbackFloor::Record(5, 2));
            s[8] ^= 0x08;
            return s;
        case Held::kTorn: {  // the first bytes of a raise to 9, the rest of the old copy
            s = Sector(RollbackFloor::Record(5, 2));
            const Bytes next = Sector(RollbackFloor::Record(9, 3));
            std::copy(next.begin(), next.begin() + 12, s.begin());
            return s;
        }
        case Held::kOld:
            return Sector(RollbackFloor::Record(5, 2));
        case Held::kNew:
            return Sector(RollbackFloor::Record(7, 3));
        case Held::kWrongMagic:
            s = Sector(RollbackFloor::Record(7, 3));
            s[0] = 'X';
            return s;
    }
    return s;
}

struct Case {
    const char* name;
    Held copy1, copy2;
    uint32_t floor;
};
const Case kCases[] = {
    {"both absent (a device never keyed)", Held::kAbsent, Held::kAbsent, 0},
    {"both the same", Held::kOld, Held::kOld, 5},
    {"copy 1 alone", Held::kOld, Held::kAbsent, 5},
    {"copy 2 alone", Held::kAbsent, Held::kOld, 5},
    {"copy 1 damaged", Held::kDamaged, Held::kOld, 5},
    {"copy 2 damaged", Held::kOld, Held::kDamaged, 5},
    {"copy 1 torn by a raise", Held::kTorn, Held::kOld, 5},
    {"copy 2 torn by a raise, copy 1 already raised", Held::kNew, Held::kTorn, 7},
    {"copy 1 newer: a raise cut between the copies", Held::kNew, Held::kOld, 7},
    {"copy 2 newer: a raise that began with copy 2", Held::kOld, Held::kNew, 7},
    {"a copy with another magic", Held::kWrongMagic, Held::kOld, 5},
    {"both damaged", Held::kDamaged, Held::kTorn, 0},
};

TEST(RollbackFloor, TheFloorIsTheLargestLevelOfTheValidCopies) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes sectors = SectorOf(c.copy1);
        const Bytes second = SectorOf(c.copy2);
        sectors.insert(sectors.end(), second.begin(), second.end());
        RollbackFloor floor;
        floor.Take(sectors.data());
        EXPECT_EQ(floor.Floor(), c.floor);
        EXPECT_EQ(floor.Present(), c.copy1 == Held::kOld || c.copy1 == Held::kNew ||
                                       c.copy2 == Held::kOld || c.copy2 == Held::kNew);
    }
}

// A raise writes the copy that does not hold the floor first: the device is cut (its second
// write lost) after the first copy, and what is left must never read lower than before.
TEST(RollbackFloor, ARaiseCutAfterItsFirstCopyNeverLowersTheFloor) {
    for (const Case& c : kCases) {
        for (int lost = 1; lost <= 2; ++lost) {
            SCOPED_TRACE(std::string(c.name) + ", the write of sector " + std::to_string(lost) +
                         " lost");
            SimDevice device;
            device.WriteImage(512, SectorOf(c.copy1).data(), 512);
            device.WriteImage(1024, SectorOf(c.copy2).data(), 512);
            setenv("UPDATER_SIM_LOST_WRITE", std::to_string(lost).c_str(), 1);
            device.Activate();
            unsetenv("UPDATER_SIM_LOST_WRITE");
            RollbackFloor floor;
            ASSERT_EQ(floor.Read(), res::kOk);
            ASSERT_EQ(floor.Floor(), c.floor);
            // A lost write is caught by its read-back; the raise stops there.
            EXPECT_EQ(floor.Raise(9), res::kOpenFailed);

            RollbackFloor after;
            ASSERT_EQ(after.Read(), res::kOk);
            EXPECT_GE(after.Floor(), c.floor);
            // The copy whose write was not lost is the one written first (now 9) or one the raise
            // had not reached yet: either way it holds the old floor at least, so that a torn
            // write in place of the lost one could not have lowered it.
            const Bytes other = device.ReadImage(uint64_t(lost == 1 ? 1024 : 512), 512);
            RollbackFloor::Copy held = RollbackFloor::Parse(other.data());
            EXPECT_TRUE(c.floor == 0 || (held.valid && held.level >= c.floor));
        }
    }
}

// At the floor's own level a raise puts right the copies that do not hold it (a cut between
// the two copies, a damaged one), leaving the one that does as it is: both agree afterwards.
// Below the floor, or with both holding it or no floor record, nothing is written. A raise
// above writes both with the next generation.
TEST(RollbackFloor, ARaiseAtTheFloorRepairsAndAboveWritesBothCopiesWithTheNextGeneration) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimDevice device;
        device.WriteImage(512, SectorOf(c.copy1).data(), 512);
        device.WriteImage(1024, SectorOf(c.copy2).data(), 512);
        device.Activate();
        RollbackFloor floor;
        ASSERT_EQ(floor.Read(), res::kOk);
        const Bytes before = device.ReadImage(512, 1024);
        if (c.floor > 0) {
            EXPECT_EQ(floor.Raise(c.floor - 1), res::kOk);
            EXPECT_EQ(device.ReadImage(512, 1024), before);
        }
        uint32_t generation = 0;
        for (Held h : {c.copy1, c.copy2}) {
            const RollbackFloor::Copy was = RollbackFloor::Parse(SectorOf(h).data());
            if (was.valid && was.generation > generation) generation = was.generation;
        }
        EXPECT_EQ(floor.Raise(c.floor), res::kOk);
        if (!floor.Present()) {
            EXPECT_EQ(device.ReadImage(512, 1024), before);
        } else {
            const Bytes repaired = Sector(RollbackFloor::Record(c.floor, generation + 1));
            for (int i = 0; i < 2; ++i) {
                const Bytes was(before.begin() + i * 512, before.begin() + (i + 1) * 512);
                const RollbackFloor::Copy held = RollbackFloor::Parse(was.data());
                const bool holds = held.valid && held.level == c.floor;
                EXPECT_EQ(device.ReadImage(512 + 512 * uint64_t(i), 512), holds ? was : repaired)
                    << "copy " << i + 1;
            }
            // Both copies hold it now: repairing again writes nothing.
            const Bytes agreed = device.ReadImage(512, 1024);
            EXPECT_EQ(floor.CopiesShort(), 0);
            EXPECT_EQ(floor.Raise(c.floor), res::kOk);
            EXPECT_EQ(device.ReadImage(512, 1024), agreed);
            generation = 0;
            for (int i = 0; i < 2; ++i) {
                const RollbackFloor::Copy now =
                    RollbackFloor::Parse(device.ReadImage(512 + 512 * uint64_t(i), 512).data());
                if (now.valid && now.generation > generation) generation = now.generation;
            }
        }

        ASSERT_EQ(floor.Raise(11), res::kOk);
        const Bytes want = Sector(RollbackFloor::Record(11, generation + 1));
        EXPECT_EQ(device.ReadImage(512, 512), want);
        EXPECT_EQ(device.ReadImage(1024, 512), want);
        EXPECT_EQ(floor.Floor(), 11u);
        // Nothing around the copies is touched.
        EXPECT_EQ(device.ReadImage(0, 512), Bytes(512, 0));
        EXPECT_EQ(device.ReadImage(1536, 512), Bytes(512, 0));
    }
}

TEST(RollbackFloor, NoMemoryNoFloor) {
    SimDevice device;
    std::remove(device.Path("/dev/mmcblk0").c_str());
    device.Activate();
    RollbackFloor floor;
    EXPECT_EQ(floor.Read(), res::kOpenFailed);
    EXPECT_FALSE(floor.Present());
    EXPECT_EQ(floor.Raise(3), res::kOpenFailed);
}

}  // namespace
