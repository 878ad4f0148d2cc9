#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/store/core/config.h"
#include "daemon/store/core/errors.h"
#include "daemon/store/core/positions.h"
#include "daemon/store/core/predicate.h"
#include "daemon/store/core/rows.h"
#include "daemon/store/core/schema.h"
#include "daemon/store/core/select.h"
#include "daemon/store/entity/all.h"

namespace store {

template <class R>
class QueryBuilder;

namespace internal {

// R's columns qualified by R's table, as one rendered select list. It never
// changes, so it is built once rather than on every query.
template <class R>
const std::string& SelectList() {
  static const std::string list = [] {
    std::string out;
    for (std::string_view c : kColumnNames<R>) {
      if (!out.empty()) out += ", ";
      out += Qualified(Entity<R>::Table, c);
    }
    return out;
  }();
  return list;
}

// What one run adds to a builder, which stays as it is and is not copied:
// a limit in place of its own, a condition that `in_column` is one of
// `in_ids` after its predicates, and an ascending order by `order_column`
// after its orderings.
struct RunExtras {
  std::optional<int64_t> limit;
  std::string_view in_column;
  const std::vector<int64_t>* in_ids = nullptr;
  std::string_view order_column;

  static RunExtras Limited(int64_t n) {
    RunExtras extras;
    extras.limit = n;
    return extras;
  }
  static RunExtras In(std::string_view column, const std::vector<int64_t>& ids,
                      std::string_view order_column = {}) {
    RunExtras extras;
    extras.in_column = column;
    extras.in_ids = &ids;
    extras.order_column = order_column;
    return extras;
  }
};

}  // namespace internal

// Reads rows of one record type: predicates and orderings in the order
// added, an optional limit, eager loads of related rows, and an optional
// start from a relation (a traversal). One builder serves one terminal call;
// running it leaves the builder as it was.
template <class R>
class QueryBuilder {
 public:
  using Record = R;
  using Records = std::vector<std::shared_ptr<R>>;
  // Produces the starting selection of a traversal.
  using Path = std::function<Result<Selector>()>;

  explicit QueryBuilder(Config config) : config_(std::move(config)) {}

  template <class... P>
  QueryBuilder& Where(P... predicates) {
    (predicates_.push_back(Predicate<R>(std::move(predicates))), ...);
    return *this;
  }
  template <class... O>
  QueryBuilder& Order(O... options) {
    (order_.push_back(OrderOption(std::move(options))), ...);
    return *this;
  }
  QueryBuilder& Limit(int64_t n) {
    limit_ = n;
    return *this;
  }

  // Every matching record in the order returned; an empty list when none.
  Result<Records> All() const { return SqlAll({}); }

  // The first matching record, or the NotFoundError of the table.
  Result<std::shared_ptr<R>> First() const {
    auto records = SqlAll(internal::RunExtras::Limited(1));
    if (!records) return std::unexpected(records.error());
    if (records->empty()) return std::unexpected(NewNotFoundError(Entity<R>::Table));
    return records->front();
  }

  // The single matching record; NotFoundError or NotSingularError otherwise.
  Result<std::shared_ptr<R>> Only() const {
    auto records = SqlAll(internal::RunExtras::Limited(2));
    if (!records) return std::unexpected(records.error());
    if (records->empty()) return std::unexpected(NewNotFoundError(Entity<R>::Table));
    if (records->size() > 1) return std::unexpected(NewNotSingularError(Entity<R>::Table));
    return records->front();
  }

  const Config& config() const { return config_; }

  // ---- Loads of related rows, one per loadable edge ----
  // Each takes functions that configure the related rows' builder.
  template <class... F>
  QueryBuilder& WithCoinAlgorithms(
      F&&... configure) requires std::same_as<R, AlgorithmCombination> {
    return WithEdge<CoinAlgorithm>("coin_algorithms", &AlgorithmCombinationEdges::CoinAlgorithms,
                                   std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithCoinAlgorithm(
      F&&... configure) requires std::same_as<R, AlgorithmCombinationElement> {
    return WithEdge<CoinAlgorithm>("coin_algorithm",
                                   &AlgorithmCombinationElementEdges::CoinAlgorithm,
                                   std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithCoin(F&&... configure) requires std::same_as<R, CoinAlgorithm> {
    return WithEdge<Coin>("coin", &CoinAlgorithmEdges::Coin, std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithAlgorithm(F&&... configure) requires std::same_as<R, CoinAlgorithm> {
    return WithEdge<Algorithm>("algorithm", &CoinAlgorithmEdges::Algorithm,
                               std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithCoinAlgorithm(F&&... configure) requires std::same_as<R, CoinAlgorithmReading> {
    return WithEdge<CoinAlgorithm>("coin_algorithm", &CoinAlgorithmReadingEdges::CoinAlgorithm,
                                   std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithNetworkCards(F&&... configure) requires std::same_as<R, Computer> {
    return WithEdge<NetworkCard>("network_cards", &ComputerEdges::NetworkCards,
                                 std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithCurrency(F&&... configure) requires std::same_as<R, CurrencyRate> {
    return WithEdge<Currency>("currency", &CurrencyRateEdges::Currency,
                              std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithType(F&&... configure) requires std::same_as<R, Device> {
    return WithEdge<DeviceType>("type", &DeviceEdges::Type, std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithVendor(F&&... configure) requires std::same_as<R, Device> {
    return WithEdge<Vendor>("vendor", &DeviceEdges::Vendor, std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithDevice(F&&... configure) requires std::same_as<R, DeviceReading> {
    return WithEdge<Device>("device", &DeviceReadingEdges::Device, std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithMiner(F&&... configure) requires std::same_as<R, MinerVersion> {
    return WithEdge<Miner>("miner", &MinerVersionEdges::Miner, std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithMinerVersion(F&&... configure) requires std::same_as<R, Process> {
    return WithEdge<MinerVersion>("miner_version", &ProcessEdges::MinerVersion,
                                  std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithAlgorithmCombination(F&&... configure) requires std::same_as<R, Process> {
    return WithEdge<AlgorithmCombination>("algorithm_combination",
                                          &ProcessEdges::AlgorithmCombination,
                                          std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithDevices(F&&... configure) requires std::same_as<R, Process> {
    return WithEdge<Device>("devices", &ProcessEdges::Devices, std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithProcessDevices(F&&... configure) requires std::same_as<R, Process> {
    return WithEdge<ProcessDevice>("process_devices", &ProcessEdges::ProcessDevices,
                                   std::forward<F>(configure)...);
  }
  template <class... F>
  QueryBuilder& WithUser(F&&... configure) requires std::same_as<R, Session> {
    return WithEdge<User>("user", &SessionEdges::User, std::forward<F>(configure)...);
  }

  // The coin-algorithm readings under the rows this query selects.
  QueryBuilder<CoinAlgorithmReading> QueryCoinAlgorithmReadings()
      const requires std::same_as<R, ProcessDeviceReading>;

  // ---- Used by traversals and eager loads ----

  QueryBuilder& SetPath(Path path) {
    path_ = std::move(path);
    return *this;
  }

  // The statement this builder would run: the starting selection (or the
  // table), R's columns, orderings, predicates, limit; DISTINCT exactly when
  // the builder starts from a relation.
  Result<Selector> Select() const { return SelectWith({}); }

  // Requests that R's edge `edge` be loaded into `slot` of every record,
  // by a builder of T configured with `configure`.
  template <class T, class Slot, class... F>
  QueryBuilder& WithEdge(std::string_view edge, Slot slot, F&&... configure) {
    QueryBuilder<T> nested(config_);
    (configure(nested), ...);
    size_t index = EdgeIndex(edge);
    loads_[index] = MakeLoader<T>(Entity<R>::Edges[index], slot, std::move(nested));
    return *this;
  }

  // Reads the rows of a many-to-many neighbour query: one row per junction
  // row of the owners, the owner id first. Each target becomes one record,
  // with the owners it belongs to, in the order of its first row.
  struct Shared {
    Records records;
    std::vector<std::vector<int64_t>> owners;
  };
  Result<Shared> AllThrough(std::string_view junction, std::string_view owner_column,
                            std::string_view target_column,
                            const std::vector<int64_t>& owner_ids) const {
    auto selected = Select();
    if (!selected) return std::unexpected(selected.error());
    Selector& s = *selected;
    s.Join("JOIN " + sql::QuoteIdent(junction) + " ON " + s.C("id") + " = " +
           Qualified(junction, target_column));
    internal::ApplyInExpression(s, Qualified(junction, owner_column),
                                std::vector<sql::Value>(owner_ids.begin(), owner_ids.end()));
    s.PrependColumn(Qualified(junction, owner_column));
    s.Distinct(false);

    struct Reading {
      Shared out;
      internal::IdPositions seen;
      RowReader<R> reader{1, true};
    } reading;
    Status read = Run(std::move(s), [this, &reading](const sql::Row& row) -> Status {
      int64_t owner = row.Int64(0);
      int64_t id = row.Int64(1);
      Shared& out = reading.out;
      if (size_t at = reading.seen.Find(id); at != internal::IdPositions::npos) {
        out.owners[at].push_back(owner);
        return {};
      }
      reading.seen.Add(id);
      out.owners.push_back({owner});
      return ReadRecordInto(out.records, row, reading.reader);
    });
    if (!read) return std::unexpected(read.error());
    if (Status loaded = LoadEdges(reading.out.records); !loaded) {
      return std::unexpected(loaded.error());
    }
    return std::move(reading.out);
  }

 private:
  template <class>
  friend class QueryBuilder;

  using Loader = std::function<Status(Records&)>;

  Result<Selector> SelectWith(const internal::RunExtras& extras) const {
    Selector s(Entity<R>::Table);
    if (path_) {
      auto start = path_();
      if (!start) return std::unexpected(start.error());
      s = std::move(*start);
    }
    if (s.Table() == Entity<R>::Table) {
      s.SelectFixed(internal::SelectList<R>());
    } else {
      std::vector<std::string> columns;
      for (std::string_view c : kColumnNames<R>) columns.push_back(s.C(c));
      s.Select(std::move(columns));
    }
    for (const auto& o : order_) o(s);
    if (!extras.order_column.empty()) internal::ApplyOrder(s, extras.order_column, "ASC");
    for (const auto& p : predicates_) p(s);
    if (extras.in_ids != nullptr) {
      internal::ApplyIn(s, extras.in_column,
                        std::vector<sql::Value>(extras.in_ids->begin(), extras.in_ids->end()));
    }
    if (extras.limit) {
      s.Limit(*extras.limit);
    } else if (limit_) {
      s.Limit(*limit_);
    }
    s.Distinct(static_cast<bool>(path_));
    return s;
  }

  static size_t EdgeIndex(std::string_view edge) {
    for (size_t i = 0; i < Entity<R>::Edges.size(); ++i) {
      if (Entity<R>::Edges[i].name == edge) return i;
    }
    throw std::logic_error("unknown edge");  // edge names are fixed in code
  }

  // The column of R that carries a many-to-one edge.
  static int64_t R::*ForeignKey(const EdgeDef& edge) {
    for (const auto& c : Entity<R>::Columns) {
      if (c.name == edge.column) return std::get<int64_t R::*>(c.field);
    }
    throw std::logic_error("edge without column");
  }

  template <class T, class Slot>
  Loader MakeLoader(const EdgeDef& edge, Slot slot, QueryBuilder<T> nested) const {
    using Value = std::remove_cvref_t<decltype(std::declval<R&>().Edges.*slot)>;
    constexpr size_t npos = internal::IdPositions::npos;
    if constexpr (std::is_same_v<Value, std::shared_ptr<T>>) {
      // Many-to-one: one IN list of the owners' distinct keys, in order of
      // first appearance; every owner of a key shares the one target.
      return [key = ForeignKey(edge), slot, nested = std::move(nested)](Records& owners) -> Status {
        internal::IdPositions keys;
        keys.Reserve(owners.size());
        std::vector<size_t> key_of;  // per owner, its key's position
        key_of.reserve(owners.size());
        for (auto& o : owners) {
          size_t at = keys.Find((*o).*key);
          if (at == npos) {
            at = keys.size();
            keys.Add((*o).*key);
          }
          key_of.push_back(at);
        }
        auto targets = nested.SqlAll(internal::RunExtras::In("id", keys.ids()));
        if (!targets) return std::unexpected(targets.error());
        std::vector<std::shared_ptr<T>> found(keys.size());
        for (auto& t : *targets) {
          if (size_t at = keys.Find(t->ID); at != npos) found[at] = t;
        }
        for (size_t i = 0; i < owners.size(); ++i) {
          if (found[key_of[i]]) owners[i]->Edges.*slot = found[key_of[i]];
        }
        return {};
      };
    } else {
      return [edge, slot, nested = std::move(nested)](Records& owners) -> Status {
        // Every owner's id in order (the IN list), and per position the
        // owner that later rows of the same id leave in it.
        internal::IdPositions ids;
        std::vector<R*> holders;
        ids.Reserve(owners.size());
        holders.reserve(owners.size());
        for (auto& o : owners) {
          if (size_t at = ids.Find(o->ID); at != npos) holders[at] = o.get();
          ids.Add(o->ID);
          holders.push_back(o.get());
          (o->Edges.*slot).clear();
        }
        auto attach = [&](int64_t owner, const std::shared_ptr<T>& target) {
          if (size_t at = ids.Find(owner); at != npos) {
            (holders[at]->Edges.*slot).push_back(target);
          }
        };
        if (edge.kind == EdgeKind::kManyToMany) {
          std::string_view owner_column = edge.junction_columns[edge.inverse ? 1 : 0];
          std::string_view target_column = edge.junction_columns[edge.inverse ? 0 : 1];
          auto shared = nested.AllThrough(edge.junction, owner_column, target_column, ids.ids());
          if (!shared) return std::unexpected(shared.error());
          for (size_t i = 0; i < shared->records.size(); ++i) {
            for (int64_t owner : shared->owners[i]) attach(owner, shared->records[i]);
          }
          return {};
        }
        // One-to-many: the targets whose key column names an owner.
        auto targets =
            nested.SqlAll(internal::RunExtras::In(edge.column, ids.ids(), edge.load_order));
        if (!targets) return std::unexpected(targets.error());
        auto key = QueryBuilder<T>::template ColumnField<int64_t>(edge.column);
        for (auto& t : *targets) attach((*t).*key, t);
        return {};
      };
    }
  }

  template <class F>
  static F R::*ColumnField(std::string_view column) {
    for (const auto& c : Entity<R>::Columns) {
      if (c.name == column) return std::get<F R::*>(c.field);
    }
    throw std::logic_error("unknown column");
  }

  Status Run(Selector&& s, const sql::RowFn& on_row) const {
    if (!config_.db) return tolvane::Fail("store: no database driver");
    auto statement = std::move(s).Build();
    if (!statement) return std::unexpected(statement.error());
    return config_.db->Query(statement->text, statement->args, on_row);
  }

  // Makes a record of the row's cells that `reader` covers and appends it.
  Status ReadRecordInto(Records& records, const sql::Row& row, RowReader<R>& reader) const {
    auto record = std::make_shared<R>();
    record->config = config_;
    if (Status s = reader.Read(row, *record); !s) return s;
    records.push_back(std::move(record));
    return {};
  }

  Status LoadEdges(Records& records) const {
    if (records.empty()) return {};
    for (const Loader& load : loads_) {
      if (!load) continue;
      if (Status s = load(records); !s) return s;
    }
    return {};
  }

  Result<Records> SqlAll(const internal::RunExtras& extras) const {
    auto selected = SelectWith(extras);
    if (!selected) return std::unexpected(selected.error());
    struct Reading {
      Records records;
      RowReader<R> reader{0, true};
    } reading;
    // Two pointers: small enough for the row callback to hold without an
    // allocation of its own.
    Status read = Run(std::move(*selected), [this, &reading](const sql::Row& row) {
      return ReadRecordInto(reading.records, row, reading.reader);
    });
    if (!read) return std::unexpected(read.error());
    if (Status loaded = LoadEdges(reading.records); !loaded) {
      return std::unexpected(loaded.error());
    }
    return std::move(reading.records);
  }

  Config config_;
  std::vector<Predicate<R>> predicates_;
  std::vector<OrderOption> order_;
  std::optional<int64_t> limit_;
  Path path_;
  std::array<Loader, Entity<R>::Edges.size()> loads_{};
};

// ---- Traversals ----

namespace internal {

// The starting selection of the rows of T reached from the row `id` of R
// across R's edge `edge` (one-to-many or many-to-many).
Result<Selector> StartFromRow(const EdgeDef& edge, int64_t id);
// The rows of T reached across `edge` from the rows that `source` selects
// (reduced to their id, not DISTINCT).
Result<Selector> StartFromSelection(const EdgeDef& edge, Result<Selector> source);

}  // namespace internal

// The neighbours of one stored record across its edge `edge`. The record's
// id (and database) are read when the query runs, not when it is made; the
// query keeps the record alive until then.
template <class T, class R>
QueryBuilder<T> Traverse(std::shared_ptr<const R> record, std::string_view edge) {
  QueryBuilder<T> q(record ? record->config : Config{});
  const EdgeDef* def = nullptr;
  for (const EdgeDef& e : Entity<R>::Edges) {
    if (e.name == edge) def = &e;
  }
  q.SetPath([def, record = std::move(record)]() -> Result<Selector> {
    if (!record || !record->config.db) {
      return tolvane::Fail("store: traversal from a record that was not read or saved by a client");
    }
    return internal::StartFromRow(*def, record->ID);
  });
  return q;
}

// The neighbours of the rows a query selects, across its edge `edge`. The
// source is copied: the traversal is often made from a temporary builder
// that is gone before it runs, so a reference could dangle. What the source
// itself starts from (a record) is still read when the query runs.
template <class T, class R>
QueryBuilder<T> Traverse(const QueryBuilder<R>& source, std::string_view edge) {
  QueryBuilder<T> q(source.config());
  const EdgeDef* def = nullptr;
  for (const EdgeDef& e : Entity<R>::Edges) {
    if (e.name == edge) def = &e;
  }
  q.SetPath([def, source]() -> Result<Selector> {
    return internal::StartFromSelection(*def, source.Select());
  });
  return q;
}

// ---- Traversals named by their edges ----
// A record does not know who owns it, so its own traversal methods start
// from a copy of its id and configuration, taken when the traversal is
// made; the sub-clients' traversals (client.h) start from the shared record
// itself.

namespace internal {
template <class R>
std::shared_ptr<const R> Snapshot(const R& record) {
  auto copy = std::make_shared<R>();
  copy->config = record.config;
  copy->ID = record.ID;
  return copy;
}
}  // namespace internal

template <class R>
QueryBuilder<CoinAlgorithmReading> QueryBuilder<R>::QueryCoinAlgorithmReadings()
    const requires std::same_as<R, ProcessDeviceReading> {
  return Traverse<CoinAlgorithmReading>(*this, "coin_algorithm_readings");
}
inline QueryBuilder<AlgorithmCombinationElement>
AlgorithmCombination::QueryAlgorithmCombinationElements() const {
  return Traverse<AlgorithmCombinationElement, AlgorithmCombination>(
      internal::Snapshot(*this), "algorithm_combination_elements");
}
inline QueryBuilder<CoinAlgorithm> AlgorithmCombination::QueryCoinAlgorithms() const {
  return Traverse<CoinAlgorithm, AlgorithmCombination>(internal::Snapshot(*this),
                                                       "coin_algorithms");
}
inline QueryBuilder<MinerVersion> Miner::QueryMinerVersions() const {
  return Traverse<MinerVersion, Miner>(internal::Snapshot(*this), "miner_versions");
}
inline QueryBuilder<Device> Process::QueryDevices() const {
  return Traverse<Device, Process>(internal::Snapshot(*this), "devices");
}
inline QueryBuilder<DeviceReading> Reading::QueryDeviceReadings() const {
  return Traverse<DeviceReading, Reading>(internal::Snapshot(*this), "device_readings");
}
inline QueryBuilder<ProcessDeviceReading> Reading::QueryProcessDeviceReadings() const {
  return Traverse<ProcessDeviceReading, Reading>(internal::Snapshot(*this),
                                                 "process_device_readings");
}

}  // namespace store
