/*
 * Pins down the engine's entity-component core and the loop that drives it: entity ids and
 * hierarchy, resources, commands, events, change detection, queries, system order, states,
 * plugins, signals, time and asset handles. Storage rules are checked on a World directly. Where
 * systems matter, a test builds an App, registers small systems that write to a resource or a
 * captured variable, runs a known number of passes and compares the whole record, so that a
 * missing, extra or misplaced run shows. Pass counters captured by reference let one system act
 * differently from pass to pass.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/ecs.hpp"

using namespace engine;

namespace {

struct Position {
    float x = 0;
};
struct Velocity {
    float dx = 0;
};
struct Marker {};
struct Score {
    int value = 0;
};
// A log that systems append to in the order they run.
struct Trace {
    std::vector<std::string> lines;
};
struct Ping {
    int n = 0;
};

// No test enters Over; it marks a scoped entity that must survive the end of Play.
enum class Phase : std::uint8_t { Menu, Play, Over };

}  // namespace

// ---- entities ----

TEST(Entities, StaleIdNeverResolvesToTheSlotsNextOccupant) {
    World world;
    Entity old = world.spawn();
    world.insert(old, Position{1});
    world.despawn(old);
    Entity reused = world.spawn();
    world.insert(reused, Position{2});

    // The checks below mean something only if both ids share a slot: the index alone then cannot
    // tell the old entity from the new one.
    ASSERT_EQ(reused.index, old.index) << "the slot is reused";
    EXPECT_FALSE(world.contains(old));
    EXPECT_EQ(world.get<Position>(old), nullptr);
    ASSERT_NE(world.get<Position>(reused), nullptr);
    EXPECT_EQ(world.get<Position>(reused)->x, 2);
    world.despawn(old);  // despawning a stale id leaves the new entity alone
    EXPECT_TRUE(world.contains(reused));
}

TEST(Entities, DespawnTakesDescendantsAndUnlinksFromParent) {
    World world;
    Entity root = world.spawn(), a = world.spawn(), b = world.spawn(), a1 = world.spawn(), other = world.spawn();
    world.add_child(root, a);
    world.add_child(root, b);
    world.add_child(a, a1);

    world.despawn(a);
    EXPECT_FALSE(world.contains(a));
    EXPECT_FALSE(world.contains(a1));
    EXPECT_TRUE(world.contains(b));
    EXPECT_TRUE(world.contains(other));
    // Children stays on the parent while one child is left; the reparenting test expects it to be
    // gone with the last one.
    ASSERT_NE(world.get<Children>(root), nullptr);
    EXPECT_EQ(world.get<Children>(root)->entities, std::vector<Entity>{b});
}

TEST(Hierarchy, DescendantsAreWalkedBreadthFirst) {
    World world;
    Entity root = world.spawn(), a = world.spawn(), b = world.spawn(), a1 = world.spawn(), b1 = world.spawn();
    world.add_child(root, a);
    world.add_child(root, b);
    world.add_child(a, a1);
    world.add_child(b, b1);
    // Both children come before either grandchild, and root itself is not listed. A depth-first
    // walk would give a, a1, b, b1.
    EXPECT_EQ(world.descendants(root), (std::vector<Entity>{a, b, a1, b1}));
}

TEST(Hierarchy, ReparentingMovesTheChildAndRefusesCycles) {
    World world;
    Entity p1 = world.spawn(), p2 = world.spawn(), c = world.spawn();
    world.add_child(p1, c);
    // No unlinking first: adding c under a second parent takes it from p1, which loses its only
    // child and its Children component with it.
    world.add_child(p2, c);
    EXPECT_EQ(world.get<Children>(p1), nullptr);
    EXPECT_EQ(world.get<Parent>(c)->entity, p2);

    world.add_child(c, p2);  // p2 is c's ancestor: refused
    EXPECT_EQ(world.get<Parent>(p2), nullptr);
}

// ---- resources ----

TEST(Resources, InsertReplacesAndInitOnlyFillsAGap) {
    App app;
    app.insert_resource(Score{1});
    // A default Score holds 0, so the 1 read next shows that the existing value was kept.
    app.init_resource<Score>();
    EXPECT_EQ(app.world().resource<Score>()->value, 1);
    app.insert_resource(Score{5});
    EXPECT_EQ(app.world().resource<Score>()->value, 5);
}

TEST(Resources, MissingRequiredResourceIsAnErrorButOptionalIsNot) {
    App app;
    bool saw_missing = false;
    app.add_systems(Update, [&](Option<Res<Score>> s) { saw_missing = !s; });
    app.update();
    EXPECT_TRUE(saw_missing);

    App strict;
    // Registered outside the expectation below: the missing resource is an error when the system
    // runs, not when it is added.
    strict.add_systems(Update, [](Res<Score>) {});
    EXPECT_THROW(strict.update(), std::logic_error);
}

// ---- commands ----

TEST(Commands, ChainedSystemSeesItsPredecessorsCommands) {
    App app;
    app.init_resource<Trace>();
    // The spawn and the despawn are each applied before the next system in the chain runs, so the
    // two counts are 1 and then 0 within a single pass.
    app.add_systems(Update,
                    chain([](Commands cmd) { cmd.spawn(Position{3}); },
                          [](Query<const Position&> q, ResMut<Trace> t) { t->lines.push_back(std::to_string(q.count())); },
                          [](Commands cmd, Query<Entity, With<Position>> q) {
                              for (Entity e : q) cmd.entity(e).despawn();
                          },
                          [](Query<const Position&> q, ResMut<Trace> t) { t->lines.push_back(std::to_string(q.count())); }));
    app.update();
    EXPECT_EQ(app.world().resource<Trace>()->lines, (std::vector<std::string>{"1", "0"}));
}

TEST(Commands, AppliedInOrderAndTolerantOfGoneEntities) {
    App app;
    Entity gone;
    app.add_systems(Update, chain(
                                [&](Commands cmd) {
                                    // The id is known as soon as the spawn is queued, so the
                                    // commands after it can already name the entity.
                                    gone = cmd.spawn(Position{1}).id();
                                    cmd.entity(gone).despawn();
                                    cmd.entity(gone).insert(Velocity{2});  // entity already gone: skipped
                                    cmd.entity(gone).remove<Position>();
                                    cmd.entity(gone).despawn();
                                    cmd.insert_resource(Score{7});
                                    cmd.init_resource<Score>();  // present by now: untouched
                                },
                                [](Commands cmd) { cmd.remove_resource<Trace>(); }));
    // Present before the pass, so that the second system has a Trace to remove.
    app.insert_resource(Trace{});
    app.update();
    EXPECT_FALSE(app.world().contains(gone));
    EXPECT_EQ(app.world().resource<Score>()->value, 7);
    EXPECT_FALSE(app.world().has_resource<Trace>());
}

TEST(Commands, SpawnWithChildrenBuildsTheHierarchy) {
    App app;
    Entity root, leaf;
    app.add_systems(Startup, [&](Commands cmd) {
        root = cmd.spawn(Marker{}).with_children([&](ChildBuilder& b) {
                   b.spawn(Position{1}).with_children([&](ChildBuilder& bb) { leaf = bb.spawn(Position{2}).id(); });
                   b.spawn(Position{3});
               }).id();
    });
    app.update();
    World& w = app.world();
    ASSERT_TRUE(w.contains(leaf));
    // Two children and one grandchild. Breadth first they hold x = 1, 3, 2, although the
    // grandchild was spawned before the second child.
    EXPECT_EQ(w.descendants(root).size(), 3u);
    EXPECT_EQ(w.get<Position>(w.descendants(root).back())->x, 2) << "breadth first: the grandchild comes last";
    w.despawn(root);
    // Root was one of four entities, and the other three go with it.
    EXPECT_EQ(w.entity_count(), 0u);
}

// ---- events ----

TEST(Events, ReadableForTwoPassesAndSeenOncePerReader) {
    App app;
    app.add_event<Ping>();
    app.init_resource<Trace>();
    int pass = 0;
    // The reader registered first runs before the writer: it sees the event only on the next pass.
    app.add_systems(Update, [](EventReader<Ping> r, ResMut<Trace> t) {
        for (const Ping& p : r.read()) t->lines.push_back("early " + std::to_string(p.n));
    });
    app.add_systems(Update, [&](EventWriter<Ping> w) {
        if (pass == 0) w.send(Ping{1});
    });
    app.add_systems(Update, [](EventReader<Ping> r, ResMut<Trace> t) {
        for (const Ping& p : r.read()) t->lines.push_back("late " + std::to_string(p.n));
    });
    // Pass 0: the early reader finds nothing, then the event is sent and the late reader logs it.
    // Pass 1: the early reader logs it, while the late one has had it already. Passes 2 and 3 add
    // nothing.
    for (pass = 0; pass < 4; ++pass) app.update();
    EXPECT_EQ(app.world().resource<Trace>()->lines, (std::vector<std::string>{"late 1", "early 1"}));
}

TEST(Events, DroppedAfterTwoPassesWhenUnread) {
    App app;
    app.add_event<Ping>();
    app.world().resource<Events<Ping>>()->send(Ping{9});
    // Starts at -1 so that a reader that never read cannot pass for one that found zero events.
    int seen = -1;
    bool reader_active = false;
    app.add_systems(Update, [&](EventReader<Ping> r) {
        // Does not read during the first two passes, so the zero on the third comes from the event
        // being dropped and not from this reader having seen it.
        if (reader_active) seen = int(r.read().size());
    });
    app.update();  // pass 1: the event is moved to the older buffer, still readable
    app.update();  // pass 2: dropped before Update runs
    reader_active = true;
    app.update();
    EXPECT_EQ(seen, 0);
}

// ---- change detection ----

TEST(ChangeDetection, WritesMarkChangedHoldingDoesNotFirstRunSeesAll) {
    App app;
    app.insert_resource(Score{0});
    int step = 0;
    std::vector<bool> observed;
    app.add_systems(Update, [&](ResMut<Score> s) {
        if (step == 1) s->value = s.get().value;  // an equal value still counts as a write
        if (step == 2) (void)s.get();             // a read through mutable access does not
    });
    app.add_systems(Update, [&](Res<Score> s) { observed.push_back(s.is_changed()); });
    for (step = 0; step < 4; ++step) app.update();
    // The observer runs after the writer. Pass 0 is its first run, so it reports a change although
    // nothing was written; pass 1 has the write; pass 2 has only a read and pass 3 nothing.
    EXPECT_EQ(observed, (std::vector<bool>{true, true, false, false}));
}

TEST(ChangeDetection, WriteSeenByASystemThatRanBeforeTheWriterOnItsNextRun) {
    App app;
    app.insert_resource(Score{0});
    int step = 0;
    std::vector<bool> observed;
    app.add_systems(Update, [&](Res<Score> s) { observed.push_back(s.is_changed()); });
    app.add_systems(Update, [&](ResMut<Score> s) {
        if (step == 1) s->value = 4;
    });
    for (step = 0; step < 4; ++step) app.update();
    // A change is measured from the observer's own last run, not from the start of the pass: the
    // write of pass 1 comes after it has run, so it reports false then and true on pass 2.
    EXPECT_EQ(observed, (std::vector<bool>{true, false, true, false}));
}

TEST(ChangeDetection, ComponentQueriesSeeAddedAndChanged) {
    App app;
    Entity e = app.world().spawn();
    app.world().insert(e, Position{0});
    int step = 0;
    std::vector<std::size_t> changed, added;
    app.add_systems(Update, [&](Query<Position&> q) {
        // On the other passes the query is taken but not walked, and that alone must not mark the
        // component as changed.
        if (step == 1)
            for (Position& p : q) p.x += 1;
    });
    app.add_systems(Update, [&](Query<Entity, Changed<Position>> c, Query<Entity, Added<Position>> a) {
        changed.push_back(c.count());
        added.push_back(a.count());
    });
    for (step = 0; step < 3; ++step) app.update();
    // The first run sees the component as both added and changed, the second only as changed by
    // the write, the third as neither.
    EXPECT_EQ(changed, (std::vector<std::size_t>{1, 1, 0}));
    EXPECT_EQ(added, (std::vector<std::size_t>{1, 0, 0}));
}

// ---- queries ----

TEST(Queries, FiltersOptionalsSingleAndGet) {
    World world;
    Entity a = world.spawn(), b = world.spawn(), c = world.spawn();
    world.insert(a, Position{1});
    world.insert(a, Velocity{1});
    world.insert(b, Position{2});
    world.insert(c, Velocity{3});
    // Outside a system nothing hands a query its context, so it is built by hand and shared by the
    // queries below.
    QueryContext ctx{&world, 0, world.increment_change_tick()};

    // A reference term is required and a pointer term optional: c has no Position and is left out,
    // b has no Velocity and comes with a null pointer.
    Query<Entity, const Position&, const Velocity*> q(ctx);
    std::vector<std::pair<Entity, bool>> rows;
    for (auto [e, p, v] : q) rows.push_back({e, v != nullptr});
    EXPECT_EQ(rows, (std::vector<std::pair<Entity, bool>>{{a, true}, {b, false}}));

    using OnlyPositioned = Query<Entity, With<Position>, Without<Velocity>>;
    using Positioned = Query<Entity, With<Position>>;
    using Marked = Query<Entity, With<Marker>>;
    // single() has a value only for exactly one match: a and b both have a Position, but only b is
    // without a Velocity.
    EXPECT_EQ(OnlyPositioned(ctx).single().value(), b);
    EXPECT_FALSE(Positioned(ctx).single().has_value()) << "two matches: no single";
    EXPECT_EQ(Query<const Velocity&>(ctx).get(c)->dx, 3);
    EXPECT_EQ(Query<const Velocity&>(ctx).get(b), nullptr);
    EXPECT_TRUE(Marked(ctx).empty()) << "no storage for Marker yet";
    EXPECT_FALSE(Marked(ctx).contains(a)) << "asked of an entity, not only iterated";
    EXPECT_EQ(Query<const Marker&>(ctx).get(a), nullptr);
}

// ---- schedules and run conditions ----

TEST(Schedules, RegistrationOrderUnlessOrderedOrChained) {
    App app;
    app.init_resource<Trace>();
    static std::vector<std::string>* out;
    // Assigned apart from its declaration: a static's initializer runs only once, so when the test
    // is repeated in one process it would still point into the App of the first run.
    out = &app.world().resource<Trace>()->lines;
    // Named functions, because after() and before() refer to a system by its address.
    struct S {
        static void a() { out->push_back("a"); }
        static void b() { out->push_back("b"); }
        static void c() { out->push_back("c"); }
        static void d() { out->push_back("d"); }
    };
    // At first a waits for c and b waits for d, so c goes first. That frees a, the earliest
    // registered; b is still held back, so d runs and b comes last.
    app.add_systems(Update, into_configs(&S::a).after(&S::c));
    app.add_systems(Update, &S::b);
    app.add_systems(Update, &S::c);
    app.add_systems(Update, into_configs(&S::d).before(&S::b));
    app.update();
    // Constraints first; otherwise the earliest registered system that may run goes next.
    EXPECT_EQ(*out, (std::vector<std::string>{"c", "a", "d", "b"}));
}

TEST(Schedules, RunConditionIsCheckedRightBeforeEachSystem) {
    App app;
    app.insert_resource(Score{0});
    std::vector<int> ran;
    // The first system runs because ran is empty and sets the value to 1, which lets the second
    // run; that one sets it to 0, so the third is skipped. A condition checked once for the whole
    // chain would let all three run.
    app.add_systems(Update, chain([&](ResMut<Score> s) { ran.push_back(1), s->value = 1; },
                                  [&](ResMut<Score> s) { ran.push_back(2), s->value = 0; },  // closes the gate
                                  [&] { ran.push_back(3); })
                                .run_if([&](Res<Score> s) { return ran.empty() || s->value == 1; }));
    app.update();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Schedules, ResourceExistsCondition) {
    App app;
    int runs = 0;
    // Accepted while Score does not exist: the first pass skips the system, and the second, after
    // the insert, runs it.
    app.add_systems(Update, into_configs([&] { ++runs; }).run_if(resource_exists<Score>()));
    app.update();
    app.insert_resource(Score{});
    app.update();
    EXPECT_EQ(runs, 1);
}

// ---- states ----

TEST(States, InitialEnteredOnFirstPassThenExitBeforeEnter) {
    App app;
    app.init_resource<Trace>();
    app.init_state(Phase::Menu);
    // Makes a system that logs one fixed text. The text is captured by value, since the system
    // runs long after this call has returned.
    auto log = [](std::string s) { return [s](ResMut<Trace> t) { t->lines.push_back(s); }; };
    app.add_systems(OnEnter(Phase::Menu), log("enter menu"));
    app.add_systems(OnExit(Phase::Menu), log("exit menu"));
    app.add_systems(OnEnter(Phase::Play), log("enter play"));
    app.add_systems(Startup, log("startup"));
    app.add_systems(Update, into_configs(log("update in play")).run_if(in_state(Phase::Play)));
    int pass = 0;
    // The request made in pass 1 takes effect in pass 2, which logs the exit, the enter and the
    // first "update in play". The repeated request in pass 2 leaves pass 3 with just the second
    // "update in play".
    app.add_systems(Update, [&](ResMut<NextState<Phase>> next) {
        if (pass == 1) next->set(Phase::Play);
        if (pass == 2) next->set(Phase::Play);  // already there: nothing happens
    });
    for (pass = 0; pass < 4; ++pass) app.update();
    EXPECT_EQ(app.world().resource<Trace>()->lines,
              (std::vector<std::string>{"startup", "enter menu", "exit menu", "enter play", "update in play",
                                        "update in play"}));
}

TEST(States, ScopedEntitiesDespawnWithDescendantsWhenTheirValueIsLeft) {
    App app;
    app.init_state(Phase::Play);
    Entity scoped, child, kept, other_scope;
    // Play is the initial state, so these entities are spawned during the first pass.
    app.add_systems(OnEnter(Phase::Play), [&](Commands cmd) {
        scoped = cmd.spawn(StateScoped<Phase>{Phase::Play}).with_children([&](ChildBuilder& b) {
                     child = b.spawn(Marker{}).id();
                 }).id();
        kept = cmd.spawn(Marker{}).id();
        other_scope = cmd.spawn(StateScoped<Phase>{Phase::Over}).id();
    });
    bool seen_on_exit = false;
    app.add_systems(OnExit(Phase::Play), [&](Query<Entity, With<StateScoped<Phase>>> q) {
        seen_on_exit = q.contains(scoped);  // exit systems still see the scoped entities
    });
    app.update();
    ASSERT_TRUE(app.world().contains(child));
    // Only a request: the exit systems and the despawning happen in the next pass.
    app.world().resource<NextState<Phase>>()->set(Phase::Menu);
    app.update();
    EXPECT_TRUE(seen_on_exit);
    EXPECT_FALSE(app.world().contains(scoped));
    // The child carries no scope of its own and goes with its parent. Of the two survivors, one
    // has no scope and the other is tied to a value that was not left.
    EXPECT_FALSE(app.world().contains(child));
    EXPECT_TRUE(app.world().contains(kept));
    EXPECT_TRUE(app.world().contains(other_scope));
}

// ---- plugins, time and the runner ----

namespace {
struct CountingPlugin {
    // init_resource keeps an existing Score, so a second build would raise the value to 2.
    void build(App& app) const { app.world().init_resource<Score>().value += 1; }
};
}  // namespace

TEST(Plugins, EachPluginTypeIsBuiltOnce) {
    App app;
    app.add_plugins(CountingPlugin{}, CountingPlugin{});
    EXPECT_EQ(app.world().resource<Score>()->value, 1);
}

TEST(Runner, LoopsUntilAnExitRequestAndReturnsIt) {
    App app;
    app.add_plugins(MinimalPlugins{});
    // Each pass counts as 50 ms whatever the real time, which makes the elapsed time below exact:
    // ten passes give 0.5 s.
    app.insert_resource(TimeUpdateStrategy::manual(std::chrono::milliseconds(50)));
    app.add_systems(Update, [](Res<FrameCount> frames, EventWriter<AppExit> exit) {
        // The count is still 9 during the tenth pass and reads 10 once the loop has ended.
        if (frames->value == 9) exit.send(AppExit::error(3));
    });
    AppExit result = app.run();
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(app.world().resource<FrameCount>()->value, 10u);
    EXPECT_FLOAT_EQ(app.world().resource<Time>()->elapsed_seconds(), 0.5f);
}

// A headless server stopped by its operator: the loop ends after the pass under way instead of the
// process ending in the middle of it, and the signal's usual handling is back.
TEST(Runner, AServerLoopEndsCleanlyOnATerminationSignal) {
    App app;
    app.add_plugins(MinimalPlugins{ScheduleRunnerPlugin::when_woken(std::chrono::milliseconds(50)).stopping_on_termination()});
    app.init_resource<Score>();
    app.add_systems(Update, [](ResMut<Score> passes) {
        // Equality makes this fire once even if more passes follow; a second signal would end the
        // process, as the next test shows.
        if (++passes->value == 3) std::raise(SIGTERM);
    });
    const AppExit result = app.run();
    EXPECT_TRUE(result.is_success());
    // A lower bound, since the number of passes run after the signal is not what is tested.
    EXPECT_GE(app.world().resource<Score>()->value, 3);
    struct sigaction now {};
    // With a null new action this only reads the current handling. The struct keyword above is
    // needed because the function has the same name as the type.
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// One signal asks for an orderly end; an operator who sends another means it.
TEST(RunnerDeathTest, ASecondTerminationSignalEndsTheProcessAsUsual) {
    // The child process runs the test afresh from the start instead of being forked in the middle
    // of it, which matters once threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process. If the second signal did not end it, the loop would
    // stop for the first one and exit(0) would fail the expectation.
    EXPECT_EXIT(
        {
            App app;
            app.add_plugins(
                MinimalPlugins{ScheduleRunnerPlugin::when_woken(std::chrono::milliseconds(50)).stopping_on_termination()});
            app.init_resource<Score>();
            app.add_systems(Update, [](ResMut<Score> passes) {
                if (++passes->value != 1) return;
                // Two different signals: the first, of either kind, uses up the orderly stop for
                // both.
                std::raise(SIGINT);
                std::raise(SIGTERM);
            });
            (void)app.run();
            std::exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

TEST(Time, NanosecondStepsAccumulateWhereFloatStepsWouldStall) {
    Time time;
    time.advance_by(std::chrono::seconds(180));
    // A thousand steps of 1 µs make the 1 ms expected below. Floats near 180 are about 15 µs
    // apart, so each step would be rounded away.
    for (int i = 0; i < 1000; ++i) time.advance_by(std::chrono::microseconds(1));
    // 1 µs is below a float's spacing at 180 s; the whole-nanosecond clock still moves.
    EXPECT_EQ(time.elapsed(), std::chrono::seconds(180) + std::chrono::milliseconds(1));
}

// ---- assets ----

TEST(Assets, HandleKeepsTheAssetAliveAndReservedHandlesFillLater) {
    App app;
    // Only the store is set up, with no plugin or loader; the assets are put in by hand.
    init_asset<std::string>(app);
    auto& store = *app.world().resource<Assets<std::string>>();
    Handle<std::string> later = store.reserve_handle();
    EXPECT_EQ(store.get(later), nullptr);
    {
        Handle<std::string> a = store.add("alpha");
        // A second owner of "alpha". The pass below runs while both handles live, and the closing
        // brace ends them together.
        Handle<std::string> copy = a;
        store.insert(later, "beta");
        app.update();
        EXPECT_EQ(*store.get(copy), "alpha");
    }
    app.update();  // the last handle to "alpha" is gone: freed
    // Only "beta" is left, held by the handle that was reserved before its asset existed.
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(*store.get(later), "beta");
}
