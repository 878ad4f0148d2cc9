/*
 * Builds the selector a traversal starts from: the edge's target table, narrowed by a key
 * condition or by a join to a subselect aliased `t1`. QueryBuilder's SelectWith then adds columns,
 * orderings, predicates, limit and DISTINCT.
 */
#include "daemon/store/core/query.h"

namespace store::internal {

Result<Selector> StartFromRow(const EdgeDef& edge, int64_t id) {
  Selector t(edge.target);
  switch (edge.kind) {
    case EdgeKind::kOneToMany:
      t.Where(t.C(edge.column) + " = ?", {id});
      return t;
    case EdgeKind::kManyToMany: {
      // An inverse edge matches `id` against junction_columns[1] and takes targets from [0]; a
      // forward edge does the opposite.
      std::string_view near = edge.junction_columns[edge.inverse ? 1 : 0];
      std::string_view far = edge.junction_columns[edge.inverse ? 0 : 1];
      std::string links = "SELECT " + Qualified(edge.junction, far) + " FROM " +
                          sql::QuoteIdent(edge.junction) + " WHERE " +
                          Qualified(edge.junction, near) + " = ?";
      t.Join("JOIN (" + links + ") AS `t1` ON " + t.C("id") + " = " + Qualified("t1", far), {id});
      return t;
    }
    case EdgeKind::kManyToOne:
      break;
  }
  return tolvane::Fail("store: no traversal across a many-to-one edge");
}

Result<Selector> StartFromSelection(const EdgeDef& edge, Result<Selector> source) {
  if (!source) return std::unexpected(source.error());
  if (edge.kind != EdgeKind::kOneToMany) {
    return tolvane::Fail("store: traversal from a query crosses one-to-many edges only");
  }
  Selector& src = *source;
  src.Select({src.C("id")});
  // Repeated ids here only repeat joined rows, which the outer statement's DISTINCT collapses.
  src.Distinct(false);
  auto built = src.Build();
  if (!built) return std::unexpected(built.error());
  Selector t(edge.target);
  // The source's text keeps its placeholders, so its arguments must go with the join.
  t.Join(
      "JOIN (" + built->text + ") AS `t1` ON " + t.C(edge.column) + " = " + Qualified("t1", "id"),
      std::move(built->args));
  return t;
}

}  // namespace store::internal
