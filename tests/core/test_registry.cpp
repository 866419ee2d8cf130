// The process-wide registry: one table per ratio and set of copies, shared, built once
// even under races.
// The registry lives for the whole test process, so every test uses keys of its own
// and measures the count as a difference.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tables/tables.hpp"

namespace sonoweave {
namespace {

TEST(Registry, SameKeySamePointerAndCountGrowsOncePerKey) {
    const std::uint64_t before = registry::count();
    auto a = registry::get_table({5, 7}, {});
    EXPECT_EQ(registry::count(), before + 1);
    EXPECT_EQ(a->up, 5u);
    EXPECT_EQ(a->down, 7u);

    auto b = registry::get_table({5, 7}, {});
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(registry::count(), before + 1);

    // (a, b) and (b, a) are different tables.
    auto c = registry::get_table({7, 5}, {});
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(c->up, 7u);
    EXPECT_EQ(registry::count(), before + 2);

    // So are one ratio's tables with other copies, each holding what it was asked for.
    const Layouts staggered{.staggered = true};
    auto plain = registry::get_table({29, 31}, {});
    auto d = registry::get_table({29, 31}, staggered);
    EXPECT_NE(d.get(), plain.get());
    EXPECT_EQ(d->layouts, staggered);
    EXPECT_NE(d->staggered, nullptr);
    EXPECT_EQ(plain->staggered, nullptr);
    EXPECT_EQ(registry::get_table({29, 31}, staggered).get(), d.get());
    EXPECT_EQ(registry::count(), before + 4);
}

TEST(Registry, TablesOutliveTheirUsers) {
    const CoefficientTable* first;
    {
        auto t = registry::get_table({9, 11}, {});
        first = t.get();
    }
    // The registry's own reference keeps the table: the same object comes back.
    EXPECT_EQ(registry::get_table({9, 11}, {}).get(), first);
}

TEST(Registry, ConcurrentRequestsBuildEachTableOnce) {
    // Tables of a few hundred kilobytes: each build takes long enough for the others to queue.
    const std::pair<std::uint32_t, std::uint32_t> keys[] = {{1009, 1013}, {1013, 1009}, {2003, 1}};
    constexpr std::size_t key_count = std::size(keys);
    constexpr std::size_t thread_count = 8;

    const std::uint64_t before = registry::count();
    std::vector<std::vector<const CoefficientTable*>> seen(
        thread_count, std::vector<const CoefficientTable*>(key_count));
    std::barrier start(thread_count);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread walks the keys from a different starting point.
            for (std::size_t i = 0; i < key_count; ++i) {
                const std::size_t k = (t + i) % key_count;
                seen[t][k] = registry::get_table({keys[k].first, keys[k].second}, {}).get();
            }
        });
    for (auto& th : threads) th.join();

    EXPECT_EQ(registry::count(), before + key_count);
    for (std::size_t k = 0; k < key_count; ++k) {
        auto table = registry::get_table({keys[k].first, keys[k].second}, {});
        EXPECT_EQ(table->up, keys[k].first);
        EXPECT_EQ(table->down, keys[k].second);
        for (std::size_t t = 0; t < thread_count; ++t)
            EXPECT_EQ(seen[t][k], table.get()) << "thread " << t << " key " << k;
    }
    EXPECT_EQ(registry::count(), before + key_count);
}

// A table past the budget is refused before it is built; the registry stays healthy
// and the tables it has keep working.
TEST(Registry, BudgetRefusesNewTablesOnly) {
    const std::uint64_t saved = registry::budget();
    auto kept = registry::get_table({11, 13}, {});
    const std::uint64_t before = registry::count(), used = registry::bytes_in_use();
    registry::set_budget(used + table_bytes({13, 17}, {}) + table_bytes({17, 19}, {}) - 1);
    EXPECT_NO_THROW(registry::get_table({13, 17}, {}));
    try {
        registry::get_table({17, 19}, {});
        ADD_FAILURE() << "no refusal";
    } catch (const BudgetExceeded& e) {
        EXPECT_NE(std::string(e.what()).find("table memory budget"), std::string::npos) << e.what();
    }
    EXPECT_EQ(registry::count(), before + 1);
    EXPECT_EQ(registry::get_table({11, 13}, {}).get(), kept.get());
    registry::set_budget(saved);
    EXPECT_NO_THROW(registry::get_table({17, 19}, {}));
    EXPECT_EQ(registry::count(), before + 2);
    EXPECT_EQ(registry::bytes_in_use(), used + table_bytes({13, 17}, {}) + table_bytes({17, 19}, {}));
}

}  // namespace
}  // namespace sonoweave
