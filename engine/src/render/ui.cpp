/*
 * Lays out the interface: turns Node and Text entities into ComputedNode boxes with a position,
 * size, stacking index and visibility flag. layout_ui picks the root entities and hands each to
 * Layout::place, which sizes a node from its style or its measured content and then recurses into
 * its children. The results collect in two parallel arrays in tree order, which are then ranked by
 * layer and written back to the world. Visibility is read from InheritedVisibility, so that has to
 * be propagated beforehand to be current.
 */
#include "engine/render/ui.hpp"

#include <algorithm>

#include "engine/render/camera.hpp"
#include "engine/render/transform.hpp"

namespace engine {

// The fallback estimate treats the text as a single line: 10 characters at size 20 measure 110 by
// 24.
glm::vec2 UiTextMeasure::operator()(std::string_view text, float font_size) const {
    if (measure) return measure(text, font_size);
    // Without the GUI's font: an average glyph of 0.55 em and a line of 1.2 em.
    std::size_t glyphs = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++glyphs;  // count code points, not bytes
    return {0.55f * font_size * float(glyphs), 1.2f * font_size};
}

namespace {

// Borrowed views for one layout run. The storage pointers may be null, and the measure reference
// must outlive the object.
struct Layout {
    World& world;
    ComponentStorage<Node>* nodes;
    ComponentStorage<Text>* texts;
    ComponentStorage<TextFont>* fonts;
    ComponentStorage<Children>* children;
    const UiTextMeasure& measure;

    bool is_ui(Entity e) const {
        return (nodes && nodes->contains(e.index)) || (texts && texts->contains(e.index));
    }
    // An entity with Text but no Node is laid out with default style values.
    Node node_of(Entity e) const {
        const Node* n = nodes ? nodes->get(e.index) : nullptr;
        return n ? *n : Node{};
    }
    // A child that is not an interface entity is left out along with its subtree; interface
    // entities below it become roots of their own in layout_ui.
    std::vector<Entity> ui_children(Entity e) const {
        std::vector<Entity> out;
        if (const Children* kids = children ? children->get(e.index) : nullptr)
            for (Entity c : kids->entities)
                if (world.contains(c) && is_ui(c)) out.push_back(c);
        return out;
    }
    // 50 percent of a base of 400 gives 200; Auto takes the caller's fallback, which for widths
    // and heights is the content size.
    static float resolve(Val v, float base, float fallback) {
        switch (v.kind) {
            case Val::Kind::Px: return v.value;
            case Val::Kind::Percent: return v.value * 0.01f * base;
            case Val::Kind::Auto: return fallback;
        }
        return fallback;
    }
    static float offset(Val v, float base) { return v.is_auto() ? 0.0f : resolve(v, base, 0.0f); }

    // The size the node takes when nothing gives it one: content plus padding. Percentages of an
    // unknown parent count as nothing.
    glm::vec2 intrinsic(Entity e) const {
        // The node's own width and height are left to the caller. A Row with children of 30x10 and
        // 20x40 and padding 5 on each side gives 50x40 of content and 60x50 in all.
        const Node n = node_of(e);
        glm::vec2 content(0.0f);
        if (const Text* t = texts ? texts->get(e.index) : nullptr) {
            const TextFont* f = fonts ? fonts->get(e.index) : nullptr;
            content = measure(t->text, f ? f->font_size : TextFont{}.font_size);
        }
        for (Entity c : ui_children(e)) {
            const Node cn = node_of(c);
            // Absolute children are out of the flow and take no room in the parent.
            if (cn.position_type == PositionType::Absolute) continue;
            const glm::vec2 own = intrinsic(c);
            const glm::vec2 size(resolve(cn.width, 0.0f, own.x), resolve(cn.height, 0.0f, own.y));
            if (n.flex_direction == FlexDirection::Row) {
                content.x += size.x;
                content.y = std::max(content.y, size.y);
            } else {
                content.y += size.y;
                content.x = std::max(content.x, size.x);
            }
        }
        const float pad_x = offset(n.padding.left, 0.0f) + offset(n.padding.right, 0.0f);
        const float pad_y = offset(n.padding.top, 0.0f) + offset(n.padding.bottom, 0.0f);
        return content + glm::vec2(pad_x, pad_y);
    }

    // Places e given its parent's content box and, for relative nodes, the flow position.
    void place(Entity e, glm::vec2 box_origin, glm::vec2 box_size, glm::vec2 flow, std::vector<Entity>& order,
               std::vector<ComputedNode>& out_nodes) {
        const Node n = node_of(e);
        // Walks the whole subtree, and place does so again at each level below, so deep trees are
        // measured repeatedly.
        const glm::vec2 own = intrinsic(e);
        glm::vec2 size(resolve(n.width, box_size.x, own.x), resolve(n.height, box_size.y, own.y));
        glm::vec2 pos;
        if (n.position_type == PositionType::Absolute) {
            // Left wins over right when both are set. With only right = 10, a node 50 wide in a
            // box 200 wide starts at 200 - 10 - 50 = 140.
            if (!n.left.is_auto())
                pos.x = box_origin.x + resolve(n.left, box_size.x, 0.0f);
            else if (!n.right.is_auto())
                pos.x = box_origin.x + box_size.x - resolve(n.right, box_size.x, 0.0f) - size.x;
            else
                pos.x = box_origin.x;
            if (!n.top.is_auto())
                pos.y = box_origin.y + resolve(n.top, box_size.y, 0.0f);
            else if (!n.bottom.is_auto())
                pos.y = box_origin.y + box_size.y - resolve(n.bottom, box_size.y, 0.0f) - size.y;
            else
                pos.y = box_origin.y;
            // For absolute nodes margins only shift the box; they do not change its size.
            pos += glm::vec2(offset(n.margin.left, box_size.x) - offset(n.margin.right, box_size.x),
                             offset(n.margin.top, box_size.y) - offset(n.margin.bottom, box_size.y));
        } else {
            // The insets move the box away from its flow position without moving its siblings,
            // since the parent's cursor advances by size alone.
            pos = flow + glm::vec2(offset(n.left, box_size.x) - offset(n.right, box_size.x),
                                   offset(n.top, box_size.y) - offset(n.bottom, box_size.y));
        }
        ComputedNode computed;
        computed.position = pos;
        computed.size = size;
        // Both arrays grow together, so one index names the same entity in each, and a parent
        // always precedes its subtree.
        order.push_back(e);
        out_nodes.push_back(computed);

        // Percentage padding resolves against the parent's width on all four sides, as in CSS.
        const glm::vec2 content_origin =
            pos + glm::vec2(offset(n.padding.left, box_size.x), offset(n.padding.top, box_size.x));
        const glm::vec2 content_size =
            size - glm::vec2(offset(n.padding.left, box_size.x) + offset(n.padding.right, box_size.x),
                             offset(n.padding.top, box_size.x) + offset(n.padding.bottom, box_size.x));
        glm::vec2 cursor = content_origin;
        for (Entity c : sorted_children(e)) {
            // The child's own entry will land at this index, followed by its descendants. An index
            // stays good when the vector reallocates; a reference would not.
            const std::size_t before = out_nodes.size();
            place(c, content_origin, content_size, cursor, order, out_nodes);
            if (node_of(c).position_type == PositionType::Relative) {
                const glm::vec2 child_size = out_nodes[before].size;
                if (n.flex_direction == FlexDirection::Row)
                    cursor.x += child_size.x;
                else
                    cursor.y += child_size.y;
            }
        }
    }

    // A missing ZIndex counts as 0, and ties keep the order of the Children list.
    std::vector<Entity> sorted_children(Entity e) const {
        std::vector<Entity> kids = ui_children(e);
        std::stable_sort(kids.begin(), kids.end(), [&](Entity a, Entity b) {
            const ZIndex* za = world.get<ZIndex>(a);
            const ZIndex* zb = world.get<ZIndex>(b);
            return (za ? za->value : 0) < (zb ? zb->value : 0);
        });
        return kids;
    }
};

}  // namespace

void layout_ui(World& world) {
    auto* nodes = world.find_storage<Node>();
    auto* texts = world.find_storage<Text>();
    if (!nodes && !texts) return;
    // Without a RenderTargetSize the window stays zero, so percentages on roots resolve to zero.
    glm::vec2 window(0.0f);
    if (const RenderTargetSize* size = world.resource<RenderTargetSize>()) {
        // Layout works in logical units: 1600x1200 physical pixels at scale 2 give 800x600. A
        // scale that is not positive is taken as 1.
        const float scale = size->scale_factor > 0.0f ? size->scale_factor : 1.0f;
        window = glm::vec2(float(size->physical_width), float(size->physical_height)) / scale;
    }
    // Static because Layout stores a reference to it.
    static const UiTextMeasure fallback_measure{};
    const UiTextMeasure* measure = world.resource<UiTextMeasure>();
    Layout layout{world, nodes, texts, world.find_storage<TextFont>(), world.find_storage<Children>(),
                  measure ? *measure : fallback_measure};
    auto* parents = world.find_storage<Parent>();

    std::vector<Entity> roots;
    auto consider = [&](const std::vector<Entity>& list) {
        for (Entity e : list) {
            const Parent* p = parents ? parents->get(e.index) : nullptr;
            // An entity whose parent is an interface entity is placed through that parent.
            if (p && layout.is_ui(p->entity)) continue;
            // An entity with both Node and Text is in both lists but must be placed once.
            if (std::find(roots.begin(), roots.end(), e) == roots.end()) roots.push_back(e);
        }
    };
    if (nodes) consider(nodes->entities());
    if (texts) consider(texts->entities());
    std::stable_sort(roots.begin(), roots.end(), [&](Entity a, Entity b) {
        const ZIndex* za = world.get<ZIndex>(a);
        const ZIndex* zb = world.get<ZIndex>(b);
        return (za ? za->value : 0) < (zb ? zb->value : 0);
    });

    std::vector<Entity> order;
    std::vector<ComputedNode> computed;
    // Roots do not flow after one another: each starts at the window's origin.
    for (Entity root : roots) layout.place(root, glm::vec2(0.0f), window, glm::vec2(0.0f), order, computed);

    // Drawing order: a node with GlobalZIndex lifts itself and its subtree to that layer; within
    // a layer the tree order holds, parents before children.
    std::vector<int> layer(order.size(), 0);
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (const GlobalZIndex* g = world.get<GlobalZIndex>(order[i])) {
            layer[i] = g->value;
        } else if (const Parent* p = parents ? parents->get(order[i].index) : nullptr) {
            // The parent was placed earlier, so its layer is already settled. A child of a layer 5
            // node gets 5, unless its own GlobalZIndex says otherwise.
            for (std::size_t j = i; j-- > 0;)
                if (order[j] == p->entity) {
                    layer[i] = layer[j];
                    break;
                }
        }
    }
    // Sorts indices, leaving the parallel arrays in step. Layers 0, 5, 0 give the ranks 0, 2, 1,
    // so the middle node is drawn last.
    std::vector<std::size_t> rank(order.size());
    for (std::size_t i = 0; i < rank.size(); ++i) rank[i] = i;
    std::stable_sort(rank.begin(), rank.end(), [&](std::size_t a, std::size_t b) { return layer[a] < layer[b]; });

    auto& out = world.storage<ComputedNode>();
    const Tick now = world.change_tick();
    for (std::size_t r = 0; r < rank.size(); ++r) {
        const std::size_t i = rank[r];
        ComputedNode c = computed[i];
        c.stack_index = std::uint32_t(r);
        const InheritedVisibility* iv = world.get<InheritedVisibility>(order[i]);
        // A hidden node still takes up room and a stack index; only this flag tells the renderer
        // to skip it.
        c.visible = !iv || iv->visible;
        out.insert(order[i], c, now);
    }
}

}  // namespace engine
