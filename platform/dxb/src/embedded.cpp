// The embedded SQLite store (see embedded.h): the file's tables, the schema
// and rights checks every call makes, and the sessions that run them.
//
// Tables: `objects` (one row per object, keyed by its case-folded absolute
// name; `parent` links the tree), `vals` (one row per value, `seq` keeps the
// written order), the schema (`attributes`, `classes`, `class_containment`,
// `class_attributes`, rows of the base schema marked `base`), the grants
// (`object_grants`, `attribute_grants`; attribute 0 stands for all) and
// `meta` (format, tree name, the root, server and administrator objects).
#include "embedded.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <set>

#include "baseschema.h"
#include "dxb.h"
#include "names.h"
#include "passwords.h"
#include "settings.h"
#include "sqlite.h"

namespace dxb {
namespace {

// Open refuses a store whose `format` row in `meta` differs from this text, so a change to kTables
// that this code could not read from an older file needs a new value here.
constexpr const char* kFormat = "1";
constexpr size_t kPoolSize = 16;  // connections open at most (see embedded.h)

// Connections the calling thread has borrowed: a call made inside another
// never waits for the pool (it could wait for itself), it opens one more.
thread_local int tBorrowed = 0;
constexpr int kMaxClassDepth = 64;    // superclass chains are far shorter

// Two uses: a supervisor grant is widened to this whole set, and DoGrantObjectRights masks the
// rights it is given with it, so a right missing here could not be stored.
constexpr unsigned kAllObjectRights =
    RIGHT_BROWSE | RIGHT_CREATE | RIGHT_DELETE | RIGHT_PASSWORD | RIGHT_SUPERVISOR;
// The attribute counterpart, used the same way by AttributeRights and DoGrantAttributeRights.
constexpr unsigned kAllAttributeRights = RIGHT_READ | RIGHT_WRITE | RIGHT_ATTRIBUTE_SUPERVISOR;

// class_attributes.kind
constexpr int64_t kNaming = 1;
constexpr int64_t kMandatory = 2;
// DoUndefineAttribute writes this number out in its SQL (`kind <> 3`), and the values are stored
// in the file, so neither can be changed on its own.
constexpr int64_t kOptional = 3;

// SQLite acts on REFERENCES and ON DELETE CASCADE only on a connection whose foreign_keys setting
// is on; DoDelete and DoUndefineClass rely on the cascades to clear dependent rows. AUTOINCREMENT
// keeps the id of a deleted row from being given out again, which ChangePassword counts on.
// `attribute_grants.attribute` has no REFERENCES clause because its 0 matches no row of
// `attributes`.
constexpr const char* kTables = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE attributes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  oid TEXT NOT NULL,
  syntax TEXT NOT NULL,
  flags INTEGER NOT NULL,
  base INTEGER NOT NULL);
CREATE TABLE classes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  oid TEXT NOT NULL,
  container INTEGER NOT NULL,
  superclass INTEGER REFERENCES classes(id),
  base INTEGER NOT NULL);
CREATE TABLE class_containment(
  class INTEGER NOT NULL REFERENCES classes(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  parent INTEGER NOT NULL REFERENCES classes(id),
  PRIMARY KEY(class, seq)) WITHOUT ROWID;
CREATE INDEX class_containment_parent ON class_containment(parent);
CREATE TABLE class_attributes(
  class INTEGER NOT NULL REFERENCES classes(id) ON DELETE CASCADE,
  kind INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  attribute INTEGER NOT NULL REFERENCES attributes(id),
  base INTEGER NOT NULL,
  PRIMARY KEY(class, kind, seq)) WITHOUT ROWID;
CREATE INDEX class_attributes_attribute ON class_attributes(attribute);
CREATE TABLE objects(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES objects(id),
  name TEXT NOT NULL,
  key TEXT NOT NULL UNIQUE,
  class INTEGER NOT NULL REFERENCES classes(id),
  password TEXT);
CREATE INDEX objects_parent ON objects(parent);
CREATE INDEX objects_class ON objects(class);
CREATE TABLE vals(
  object INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,
  attribute INTEGER NOT NULL REFERENCES attributes(id),
  seq INTEGER NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(object, attribute, seq)) WITHOUT ROWID;
CREATE INDEX vals_attribute ON vals(attribute);
CREATE TABLE object_grants(
  object INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,
  trustee INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,
  rights INTEGER NOT NULL,
  PRIMARY KEY(object, trustee)) WITHOUT ROWID;
CREATE INDEX object_grants_trustee ON object_grants(trustee);
CREATE TABLE attribute_grants(
  object INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,
  attribute INTEGER NOT NULL,
  trustee INTEGER NOT NULL REFERENCES objects(id) ON DELETE CASCADE,
  rights INTEGER NOT NULL,
  PRIMARY KEY(object, attribute, trustee)) WITHOUT ROWID;
CREATE INDEX attribute_grants_trustee ON attribute_grants(trustee);
)sql";

// Who a call acts for.
struct Actor {
  int64_t Object = 0;  // 0: not logged in
  // Passes every rights check without looking at the grants. It does not depend on Object: Build
  // acts with Object 0 and this set, before any object exists.
  bool Administrator = false;
};

// ---- Rows -----------------------------------------------------------------

struct ObjectRow {
  int64_t Id = 0;
  int64_t Parent = 0;  // 0 for the root
  int64_t Class = 0;
  std::string Name, Key;
};

// Looks an object up by its absolute name in any letter case, since both the stored key and the
// name given are folded. `row` is left as it was when nothing is found.
bool FindObject(Database& db, std::string_view name, ObjectRow& row) {
  Query q(db, "SELECT id, parent, class, name, key FROM objects WHERE key = ?1");
  q.Bind(1, FoldCase(name));
  if (!q.Step()) return false;
  row.Id = q.Int(0);
  // The root has a NULL parent. Ids start at 1, so 0 is free to mean "none" here and in the other
  // id fields.
  row.Parent = q.IsNull(1) ? 0 : q.Int(1);
  row.Class = q.Int(2);
  row.Name = q.Text(3);
  row.Key = q.Text(4);
  return true;
}

ObjectRow RequireObject(Database& db, std::string_view name) {
  ObjectRow row;
  if (!FindObject(db, name, row)) Fail(DXB_ERR_NO_SUCH_ENTRY);
  return row;
}

struct AttributeRow {
  int64_t Id = 0;
  std::string Name;
  char Syntax = 'S';
  unsigned Flags = 0;
  bool Base = false;
};

// The `name` column is declared COLLATE NOCASE, so the comparison ignores the case of ASCII
// letters without any folding here.
bool FindAttribute(Database& db, std::string_view name, AttributeRow& row) {
  Query q(db, "SELECT id, name, syntax, flags, base FROM attributes WHERE name = ?1");
  q.Bind(1, name);
  if (!q.Step()) return false;
  row.Id = q.Int(0);
  row.Name = q.Text(1);
  std::string syntax = q.Text(2);
  // A stored syntax is one letter. An empty text is read as 'S', whose values StoredValue keeps as
  // given.
  row.Syntax = syntax.empty() ? 'S' : syntax[0];
  row.Flags = unsigned(q.Int(3));
  row.Base = q.Int(4) != 0;
  return true;
}

AttributeRow RequireAttribute(Database& db, std::string_view name) {
  AttributeRow row;
  if (!FindAttribute(db, name, row)) Fail(DXB_ERR_NO_SUCH_ATTRIBUTE);
  return row;
}

struct ClassRow {
  int64_t Id = 0;
  std::string Name;
  bool Container = false;
  bool Base = false;
};

bool FindClass(Database& db, std::string_view name, ClassRow& row) {
  Query q(db, "SELECT id, name, container, base FROM classes WHERE name = ?1");
  q.Bind(1, name);
  if (!q.Step()) return false;
  row.Id = q.Int(0);
  row.Name = q.Text(1);
  row.Container = q.Int(2) != 0;
  row.Base = q.Int(3) != 0;
  return true;
}

ClassRow RequireClass(Database& db, std::string_view name) {
  ClassRow row;
  if (!FindClass(db, name, row)) Fail(DXB_ERR_NO_SUCH_CLASS);
  return row;
}

std::string ClassName(Database& db, int64_t id) {
  Query q(db, "SELECT name FROM classes WHERE id = ?1");
  q.Bind(1, id);
  if (!q.Step()) Fail(DXB_ERR_SYSTEM_FAILURE);
  return q.Text(0);
}

bool ClassIsContainer(Database& db, int64_t id) {
  Query q(db, "SELECT container FROM classes WHERE id = ?1");
  q.Bind(1, id);
  return q.Step() && q.Int(0) != 0;
}

bool HasSubordinates(Database& db, int64_t object) {
  Query q(db, "SELECT 1 FROM objects WHERE parent = ?1 LIMIT 1");
  q.Bind(1, object);
  return q.Step();
}

// Ids are kept in `meta` as text and SQLite converts them when they are read as integers. A
// missing key gives 0, which is no object's id, so callers can test for it.
int64_t MetaId(Database& db, const char* key) {
  Query q(db, "SELECT value FROM meta WHERE key = ?1");
  q.Bind(1, key);
  if (!q.Step()) return 0;
  return q.Int(0);
}

// Unlike MetaId, a missing key is a failure: the format and the tree name are written by Build for
// every store.
std::string MetaText(Database& db, const char* key) {
  Query q(db, "SELECT value FROM meta WHERE key = ?1");
  q.Bind(1, key);
  if (!q.Step()) Fail(DXB_ERR_SYSTEM_FAILURE);
  return q.Text(0);
}

// Inserts the key or overwrites its value, so it can be called again for the same key.
void SetMeta(Database& db, const char* key, std::string_view value) {
  Query q(db, "INSERT INTO meta(key, value) VALUES (?1, ?2) "
              "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  q.Bind(1, key).Bind(2, value).Run();
}

std::string ObjectName(Database& db, int64_t id) {
  Query q(db, "SELECT name FROM objects WHERE id = ?1");
  q.Bind(1, id);
  if (!q.Step()) Fail(DXB_ERR_NO_SUCH_ENTRY);
  return q.Text(0);
}

// ---- Classes ---------------------------------------------------------------

// The class and its superclasses, nearest first.
std::vector<int64_t> ClassChain(Database& db, int64_t id) {
  std::vector<int64_t> chain;
  while (id != 0) {
    // Bounds the walk, so that a loop in the superclass links ends in an error instead of running
    // on. A chain of 64 classes passes; a 65th fails.
    if (chain.size() >= size_t(kMaxClassDepth)) Fail(DXB_ERR_SYSTEM_FAILURE);
    chain.push_back(id);
    Query q(db, "SELECT superclass FROM classes WHERE id = ?1");
    q.Bind(1, id);
    if (!q.Step()) Fail(DXB_ERR_SYSTEM_FAILURE);
    id = q.IsNull(0) ? 0 : q.Int(0);
  }
  return chain;
}

// What a class allows, gathered over its superclasses.
struct ClassRules {
  // An attribute absent from the map may not be stored on the class's objects at all, which
  // CheckValueCount reports as illegal.
  std::map<int64_t, bool> Allowed;    // attribute -> mandatory
  int64_t Naming = 0;                 // the naming attribute, 0 for none
  std::vector<int64_t> Containment;   // classes its objects may stand under
};

// Walks from the class up to its last superclass. Attributes add up over all levels, while naming
// and containment each come from the nearest level that has any. With no naming of its own and a
// superclass that lists attributes 5 and 6 for naming, a class gets Naming 5; 6 is merely allowed,
// and 5 is made mandatory at the end.
ClassRules LoadRules(Database& db, int64_t classId) {
  ClassRules rules;
  bool namingFound = false;
  for (int64_t id : ClassChain(db, classId)) {
    bool levelHasNaming = false;
    Query q(db, "SELECT kind, attribute FROM class_attributes WHERE class = ?1 ORDER BY kind, seq");
    q.Bind(1, id);
    while (q.Step()) {
      int64_t kind = q.Int(0), attribute = q.Int(1);
      // Once mandatory at any level, an attribute stays mandatory: a subclass that lists it as
      // optional cannot relax it.
      rules.Allowed[attribute] = rules.Allowed[attribute] || kind == kMandatory;
      // The rows come ordered by kind and seq, so the first naming attribute written for the level
      // wins. Higher levels are shut out by namingFound.
      if (kind == kNaming && !namingFound && !levelHasNaming) {
        rules.Naming = attribute;
        levelHasNaming = true;
      }
    }
    namingFound = namingFound || levelHasNaming;
    // A class that lists its own containment replaces what it would inherit; the lists are not
    // merged.
    if (rules.Containment.empty()) {
      Query c(db, "SELECT parent FROM class_containment WHERE class = ?1 ORDER BY seq");
      c.Bind(1, id);
      while (c.Step()) rules.Containment.push_back(c.Int(0));
    }
  }
  // An object always keeps a value of its naming attribute.
  if (rules.Naming) rules.Allowed[rules.Naming] = true;
  return rules;
}

// ---- Rights ----------------------------------------------------------------

unsigned ObjectRights(Database& db, const Actor& actor, int64_t object) {
  if (actor.Administrator) return kAllObjectRights;
  // An anonymous session has no object that could be a trustee, so no grant can apply to it.
  if (actor.Object == 0) return 0;
  Query q(db,
          "WITH RECURSIVE up(id) AS (SELECT ?1 UNION ALL "
          "  SELECT o.parent FROM objects o JOIN up ON o.id = up.id WHERE o.parent IS NOT NULL) "
          "SELECT g.rights FROM object_grants g JOIN up ON g.object = up.id WHERE g.trustee = ?2");
  q.Bind(1, object).Bind(2, actor.Object);
  unsigned rights = 0;
  while (q.Step()) rights |= unsigned(q.Int(0));
  // The supervisor right implies the others. Widening it here lets callers test the single bit
  // they need.
  return (rights & RIGHT_SUPERVISOR) ? kAllObjectRights : rights;
}

// Rights on one attribute (0: what the grants for all attributes give).
unsigned AttributeRights(Database& db, const Actor& actor, int64_t object, int64_t attribute) {
  if (actor.Administrator) return kAllAttributeRights;
  if (actor.Object == 0) return 0;
  // A supervisor of the object, by a grant here or higher up, has full rights on its attributes
  // without any attribute grant.
  if (ObjectRights(db, actor, object) & RIGHT_SUPERVISOR) return kAllAttributeRights;
  // Grants are inherited from above as in ObjectRights. Each level counts its grants for all
  // attributes (0) and for the one asked about; when `attribute` is itself 0, the list is (0, 0)
  // and grants on single attributes stay out.
  Query q(db,
          "WITH RECURSIVE up(id) AS (SELECT ?1 UNION ALL "
          "  SELECT o.parent FROM objects o JOIN up ON o.id = up.id WHERE o.parent IS NOT NULL) "
          "SELECT g.rights FROM attribute_grants g JOIN up ON g.object = up.id "
          "WHERE g.trustee = ?2 AND g.attribute IN (0, ?3)");
  q.Bind(1, object).Bind(2, actor.Object).Bind(3, attribute);
  unsigned rights = 0;
  while (q.Step()) rights |= unsigned(q.Int(0));
  return (rights & RIGHT_ATTRIBUTE_SUPERVISOR) ? kAllAttributeRights : rights;
}

void RequireAdministrator(const Actor& actor) {
  if (!actor.Administrator) Fail(DXB_ERR_NO_ACCESS);
}

// ---- Values ----------------------------------------------------------------

// The form a value is stored in: names as absolute names.
std::string StoredValue(std::string_view tree, std::string_view context, const AttributeRow& a,
                        std::string_view value) {
  // The longest value accepted has DXB_VALUE_BYTES - 1 bytes, measured as given, before a name is
  // resolved.
  if (value.size() >= DXB_VALUE_BYTES) Fail(DXB_ERR_INVALID_REQUEST);
  if (a.Syntax != 'D') return std::string(value);
  std::string name;
  if (ResolveName(tree, context, value, name) != DXB_OK) Fail(DXB_ERR_SYNTAX_VIOLATION);
  return name;
}

// Tests the full number of values the attribute will have afterwards, not the number being added.
// Zero is fine for an optional attribute and clears it; for a mandatory one it fails.
void CheckValueCount(const AttributeRow& a, const ClassRules& rules, size_t count) {
  auto allowed = rules.Allowed.find(a.Id);
  if (allowed == rules.Allowed.end()) Fail(DXB_ERR_ILLEGAL_ATTRIBUTE);
  if ((a.Flags & ATTRIBUTE_SINGLE_VALUED) && count > 1) Fail(DXB_ERR_SINGLE_VALUED);
  if (allowed->second && count == 0) Fail(DXB_ERR_MISSING_MANDATORY);
}

// Clears the whole list and writes the new one with seq from 0, so three values become rows 0, 1
// and 2 and reads return them in that order. Checks on class and count are the caller's duty, as
// is the transaction that hides the moment between delete and insert.
void ReplaceValues(Database& db, int64_t object, int64_t attribute,
                   const std::vector<std::string>& values) {
  Query clear(db, "DELETE FROM vals WHERE object = ?1 AND attribute = ?2");
  clear.Bind(1, object).Bind(2, attribute).Run();
  int64_t seq = 0;
  for (const std::string& v : values) {
    Query q(db, "INSERT INTO vals(object, attribute, seq, value) VALUES (?1, ?2, ?3, ?4)");
    q.Bind(1, object).Bind(2, attribute).Bind(3, seq++).Bind(4, v).Run();
  }
}

// The values given for a new object (or the root's), grouped by attribute in
// the order each attribute first appears, checked against the class.
struct ValueGroup {
  AttributeRow Attribute;
  std::vector<std::string> Values;
};

// Values of one attribute may be scattered through the input: a=1, b=2, a=3 gives the groups a {1,
// 3} and b {2}. Grouping goes by attribute id, so names that differ only in case fall together.
std::vector<ValueGroup> GroupValues(Database& db, std::string_view tree, std::string_view context,
                                    std::span<const InitialValue> values) {
  std::vector<ValueGroup> groups;
  for (const InitialValue& v : values) {
    AttributeRow a = RequireAttribute(db, v.Attribute);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const ValueGroup& g) { return g.Attribute.Id == a.Id; });
    if (group == groups.end()) {
      groups.push_back(ValueGroup{a, {}});
      // push_back may have moved the vector's storage, so the iterator is taken anew.
      group = groups.end() - 1;
    }
    group->Values.push_back(StoredValue(tree, context, a, v.Value));
  }
  return groups;
}

// Two passes are needed: the first judges the attributes that were given, the second finds
// mandatory ones that have no group at all.
void CheckGroups(const std::vector<ValueGroup>& groups, const ClassRules& rules) {
  for (const ValueGroup& g : groups) CheckValueCount(g.Attribute, rules, g.Values.size());
  for (const auto& [attribute, mandatory] : rules.Allowed) {
    if (!mandatory) continue;
    const auto& id = attribute;  // clang 14 cannot capture a structured binding
    bool given = std::any_of(groups.begin(), groups.end(),
                             [&](const ValueGroup& g) { return g.Attribute.Id == id; });
    if (!given) Fail(DXB_ERR_MISSING_MANDATORY);
  }
}

// ---- Operations ------------------------------------------------------------
// Each runs inside the caller's transaction and throws Failure.

void DoRead(Database& db, const Actor& actor, std::string_view object, std::string_view attribute,
            std::vector<std::string>& values) {
  ObjectRow o = RequireObject(db, object);
  AttributeRow a = RequireAttribute(db, attribute);
  // A public-read attribute skips the rights check altogether, so an anonymous session can read it
  // too.
  if (!(a.Flags & ATTRIBUTE_PUBLIC_READ) && !(AttributeRights(db, actor, o.Id, a.Id) & RIGHT_READ))
    Fail(DXB_ERR_NO_ACCESS);
  Query q(db, "SELECT value FROM vals WHERE object = ?1 AND attribute = ?2 ORDER BY seq");
  q.Bind(1, o.Id).Bind(2, a.Id);
  while (q.Step()) values.push_back(q.Text(0));
  if (values.empty()) Fail(DXB_ERR_NO_SUCH_VALUE);
}

// Replaces all values of one attribute. An empty list removes them, if the class does not make the
// attribute mandatory. Everything is checked and resolved before ReplaceValues touches the table.
void DoWrite(Database& db, const Actor& actor, std::string_view tree, std::string_view object,
             std::string_view attribute, std::span<const std::string> values,
             std::string_view context) {
  ObjectRow o = RequireObject(db, object);
  AttributeRow a = RequireAttribute(db, attribute);
  if (!(AttributeRights(db, actor, o.Id, a.Id) & RIGHT_WRITE)) Fail(DXB_ERR_NO_ACCESS);
  ClassRules rules = LoadRules(db, o.Class);
  CheckValueCount(a, rules, values.size());
  std::vector<std::string> stored;
  stored.reserve(values.size());
  for (const std::string& v : values) stored.push_back(StoredValue(tree, context, a, v));
  ReplaceValues(db, o.Id, a.Id, stored);
}

// Takes no Actor: the answer is the same for whoever asks.
void DoDetails(Database& db, std::string_view object, ObjectDetails& details) {
  ObjectRow o = RequireObject(db, object);
  details.Name = o.Name;
  details.Class = ClassName(db, o.Class);
  details.Container = ClassIsContainer(db, o.Class);
  details.HasSubordinates = HasSubordinates(db, o.Id);
}

// BROWSE is checked once, on the container. Inherited rights only add up going down, so it also
// holds for everything the subtree form returns. Objects come in order of creation, by id.
void DoList(Database& db, const Actor& actor, std::string_view container,
            const std::string* className, bool subtree, std::vector<ListedObject>& objects) {
  ObjectRow c = RequireObject(db, container);
  if (!(ObjectRights(db, actor, c.Id) & RIGHT_BROWSE)) Fail(DXB_ERR_NO_ACCESS);
  std::set<int64_t> classes;  // the class asked for and every class derived from it
  if (className) {
    ClassRow wanted = RequireClass(db, *className);
    // UNION, unlike UNION ALL, drops ids already found, so the descent ends even if the links
    // formed a loop.
    Query q(db,
            "WITH RECURSIVE down(id) AS (SELECT ?1 UNION "
            "  SELECT c.id FROM classes c JOIN down ON c.superclass = down.id) SELECT id FROM down");
    q.Bind(1, wanted.Id);
    while (q.Step()) classes.insert(q.Int(0));
  }
  // Shared by both queries below, which must therefore select object name, class name and class id
  // in this order.
  auto take = [&](Query& q) {
    while (q.Step())
      if (!className || classes.count(q.Int(2))) objects.push_back({q.Text(0), q.Text(1)});
  };
  if (subtree) {
    // The subtree is a half-open range of folded keys, which the unique index on `key` can answer
    // without following parent links.
    Query q(db,
            "SELECT o.name, c.name, o.class FROM objects o JOIN classes c ON c.id = o.class "
            "WHERE o.key >= ?1 AND o.key < ?2 ORDER BY o.id");
    q.Bind(1, SubtreeLow(c.Key)).Bind(2, SubtreeHigh(c.Key));
    take(q);
  } else {
    Query q(db,
            "SELECT o.name, c.name, o.class FROM objects o JOIN classes c ON c.id = o.class "
            "WHERE o.parent = ?1 ORDER BY o.id");
    q.Bind(1, c.Id);
    take(q);
  }
}

void InsertValueGroups(Database& db, int64_t object, const std::vector<ValueGroup>& groups) {
  for (const ValueGroup& g : groups) ReplaceValues(db, object, g.Attribute.Id, g.Values);
}

// `object` must be an absolute name. Returns the new object's id, which Build and Apply need to
// set its password. All checks come before the insert.
int64_t DoCreate(Database& db, const Actor& actor, std::string_view tree, std::string_view object,
                 std::string_view className, std::span<const InitialValue> values,
                 std::string_view context) {
  std::string_view parentName = ParentName(object);
  ObjectRow existing, parent;
  // A name without a parent part can only mean the root, which exists from the moment the store is
  // built, so it gets the same answer as a name already taken.
  if (parentName.empty() || FindObject(db, object, existing)) Fail(DXB_ERR_ENTRY_ALREADY_EXISTS);
  if (!FindObject(db, parentName, parent)) Fail(DXB_ERR_NO_SUCH_PARENT);
  ClassRow cls = RequireClass(db, className);
  if (!(ObjectRights(db, actor, parent.Id) & RIGHT_CREATE)) Fail(DXB_ERR_NO_ACCESS);
  if (!ClassIsContainer(db, parent.Class)) Fail(DXB_ERR_ENTRY_NOT_CONTAINER);
  ClassRules rules = LoadRules(db, cls.Id);
  // The parent's superclasses count as well: if the new class may stand under class 7 and the
  // parent's class 12 has the chain 12, 7, 1, the placement is legal.
  std::vector<int64_t> parentChain = ClassChain(db, parent.Class);
  bool placed = std::any_of(rules.Containment.begin(), rules.Containment.end(), [&](int64_t c) {
    return std::find(parentChain.begin(), parentChain.end(), c) != parentChain.end();
  });
  if (!placed) Fail(DXB_ERR_ILLEGAL_CONTAINMENT);

  std::vector<ValueGroup> groups = GroupValues(db, tree, context, values);
  // When the caller gives no value for the naming attribute, the last component of the object's
  // name becomes its value. This must come before CheckGroups, which treats the naming attribute
  // as mandatory.
  if (rules.Naming) {
    bool named = std::any_of(groups.begin(), groups.end(),
                             [&](const ValueGroup& g) { return g.Attribute.Id == rules.Naming; });
    if (!named) {
      Query q(db, "SELECT name FROM attributes WHERE id = ?1");
      q.Bind(1, rules.Naming);
      if (!q.Step()) Fail(DXB_ERR_SYSTEM_FAILURE);
      AttributeRow naming = RequireAttribute(db, q.Text(0));
      groups.push_back(
          ValueGroup{naming, {StoredValue(tree, context, naming, LastComponent(object))}});
    }
  }
  CheckGroups(groups, rules);

  Query insert(db, "INSERT INTO objects(parent, name, key, class) VALUES (?1, ?2, ?3, ?4)");
  insert.Bind(1, parent.Id).Bind(2, object).Bind(3, FoldCase(object)).Bind(4, cls.Id).Run();
  // SQLite keeps this number per connection, and the connection is borrowed for this call alone,
  // so an insert by another session cannot be mistaken for it.
  int64_t id = sqlite3_last_insert_rowid(db.Handle());
  InsertValueGroups(db, id, groups);
  return id;
}

// Both arguments are folded keys. The separator test keeps siblings with a common prefix apart:
// `\t\ou2` starts with `\t\ou`, but the next character is '2' and not a backslash, so it is not
// inside.
bool InSubtree(std::string_view key, std::string_view top) {
  return key == top || (key.size() > top.size() && key.substr(0, top.size()) == top &&
                        key[top.size()] == '\\');
}

// Without `subtree` only an object with nothing below it may go. The DELETE rights are checked on
// the top object, and inherited rights carry them down to the rest.
void DoDelete(Database& db, const Actor& actor, std::string_view object, bool subtree) {
  ObjectRow o = RequireObject(db, object);
  if (o.Parent == 0) Fail(DXB_ERR_NO_ACCESS);  // the tree root
  if (!(ObjectRights(db, actor, o.Id) & RIGHT_DELETE)) Fail(DXB_ERR_NO_ACCESS);
  if (!subtree && HasSubordinates(db, o.Id)) Fail(DXB_ERR_ENTRY_NOT_LEAF);
  // The server object and the administrator belong to the tree itself.
  for (const char* key : {"server", "administrator"}) {
    int64_t id = MetaId(db, key);
    if (!id) continue;
    Query q(db, "SELECT key FROM objects WHERE id = ?1");
    q.Bind(1, id);
    if (q.Step() && InSubtree(q.Text(0), o.Key)) Fail(DXB_ERR_NO_ACCESS);
  }
  // One statement removes the object and everything below it. Children refer to their parents
  // without a cascade, and SQLite checks such references at the end of the statement, so the order
  // in which the rows go does not matter. Values and grants follow by cascade.
  Query q(db, "DELETE FROM objects WHERE key = ?1 OR (key >= ?2 AND key < ?3)");
  q.Bind(1, o.Key).Bind(2, SubtreeLow(o.Key)).Bind(3, SubtreeHigh(o.Key)).Run();
}

void DoDefineAttribute(Database& db, const Actor& actor, const AttributeDefinition& d,
                       bool base = false) {
  RequireAdministrator(actor);
  if (!IsSchemaName(d.Name) || !IsObjectIdentifier(d.ObjectID) ||
      (d.Syntax != 'S' && d.Syntax != 'D'))
    Fail(DXB_ERR_INVALID_REQUEST);
  AttributeRow existing;
  if (FindAttribute(db, d.Name, existing)) Fail(DXB_ERR_ATTRIBUTE_ALREADY_EXISTS);
  // The `oid` column has no UNIQUE constraint, because definitions without an identifier all store
  // the empty text. A given identifier must be unique, so it is looked up here.
  if (!d.ObjectID.empty()) {
    Query q(db, "SELECT 1 FROM attributes WHERE oid = ?1");
    q.Bind(1, d.ObjectID);
    if (q.Step()) Fail(DXB_ERR_ATTRIBUTE_ALREADY_EXISTS);
  }
  Query q(db, "INSERT INTO attributes(name, oid, syntax, flags, base) VALUES (?1, ?2, ?3, ?4, ?5)");
  q.Bind(1, d.Name).Bind(2, d.ObjectID).Bind(3, std::string_view(&d.Syntax, 1));
  // Only the three known flags are kept; other bits are dropped without an error.
  q.Bind(4, int64_t(d.Flags & (ATTRIBUTE_SINGLE_VALUED | ATTRIBUTE_IMMEDIATE | ATTRIBUTE_PUBLIC_READ)));
  q.Bind(5, int64_t(base)).Run();
}

// Repeated names are dropped and the first occurrence keeps its place. Comparing ids catches names
// that differ only in case: "A", "a", "B" give two rows, seq 0 and 1. The rows are written with
// base 0, which is how Export recognises additions to base classes.
void InsertClassAttributes(Database& db, int64_t cls, int64_t kind,
                           const std::vector<std::string>& names) {
  std::vector<int64_t> ids;
  for (const std::string& n : names) {
    int64_t id = RequireAttribute(db, n).Id;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  int64_t seq = 0;
  for (int64_t id : ids) {
    Query q(db,
            "INSERT INTO class_attributes(class, kind, seq, attribute, base) VALUES (?1, ?2, ?3, ?4, 0)");
    q.Bind(1, cls).Bind(2, kind).Bind(3, seq++).Bind(4, id).Run();
  }
}

// Everything the definition names must already exist, except the class itself in its own
// containment list. A class can therefore refer only to classes defined earlier, and Export
// depends on that when it lists them by id.
void DoDefineClass(Database& db, const Actor& actor, const ClassDefinition& d) {
  RequireAdministrator(actor);
  if (!IsSchemaName(d.Name) || !IsObjectIdentifier(d.ObjectID)) Fail(DXB_ERR_INVALID_REQUEST);
  ClassRow existing;
  if (FindClass(db, d.Name, existing)) Fail(DXB_ERR_CLASS_ALREADY_EXISTS);
  if (!d.ObjectID.empty()) {
    Query q(db, "SELECT 1 FROM classes WHERE oid = ?1");
    q.Bind(1, d.ObjectID);
    if (q.Step()) Fail(DXB_ERR_CLASS_ALREADY_EXISTS);
  }
  // A definition without a superclass is derived from TOP_CLASS, so each class added here has a
  // parent in the chain.
  ClassRow super = RequireClass(db, d.SuperClass.empty() ? TOP_CLASS : std::string_view(d.SuperClass));
  // Containment may name the class itself (an organizational unit within
  // another); 0 stands for it until its row exists.
  std::vector<int64_t> containment;
  for (const std::string& n : d.Containment) {
    int64_t id = EqualNoCase(n, d.Name) ? 0 : RequireClass(db, n).Id;
    if (std::find(containment.begin(), containment.end(), id) == containment.end())
      containment.push_back(id);
  }
  // Check every attribute before anything is written.
  for (const auto* list : {&d.Naming, &d.Mandatory, &d.Optional})
    for (const std::string& n : *list) RequireAttribute(db, n);

  Query q(db,
          "INSERT INTO classes(name, oid, container, superclass, base) VALUES (?1, ?2, ?3, ?4, 0)");
  q.Bind(1, d.Name).Bind(2, d.ObjectID).Bind(3, int64_t(d.Container)).Bind(4, super.Id).Run();
  int64_t id = sqlite3_last_insert_rowid(db.Handle());
  int64_t seq = 0;
  // The placeholder is replaced by the new id. With the class getting id 9, the list {0, 4} is
  // stored as parents 9 and 4 with seq 0 and 1.
  for (int64_t parent : containment) {
    Query c(db, "INSERT INTO class_containment(class, seq, parent) VALUES (?1, ?2, ?3)");
    c.Bind(1, id).Bind(2, seq++).Bind(3, parent ? parent : id).Run();
  }
  InsertClassAttributes(db, id, kNaming, d.Naming);
  InsertClassAttributes(db, id, kMandatory, d.Mandatory);
  InsertClassAttributes(db, id, kOptional, d.Optional);
}

// Adds one optional attribute to an existing class, base classes included. The change applies at
// once to objects of the class and of its subclasses, since LoadRules reads the schema on each
// call.
void DoAddAttribute(Database& db, const Actor& actor, std::string_view attribute,
                    std::string_view className) {
  RequireAdministrator(actor);
  AttributeRow a = RequireAttribute(db, attribute);
  ClassRow c = RequireClass(db, className);
  {
    // Looks at the class's own rows of any kind. An attribute inherited from a superclass does not
    // count as a duplicate.
    Query q(db, "SELECT 1 FROM class_attributes WHERE class = ?1 AND attribute = ?2");
    q.Bind(1, c.Id).Bind(2, a.Id);
    if (q.Step()) Fail(DXB_ERR_DUPLICATE_OPTIONAL);
  }
  // The new row goes to the end of the optional list. After seq 0 to 2 it gets 3; for an empty
  // list MAX is NULL and COALESCE makes it 0.
  Query q(db,
          "INSERT INTO class_attributes(class, kind, seq, attribute, base) VALUES (?1, ?2, "
          "(SELECT COALESCE(MAX(seq) + 1, 0) FROM class_attributes WHERE class = ?1 AND kind = ?2), "
          "?3, 0)");
  q.Bind(1, c.Id).Bind(2, kOptional).Bind(3, a.Id).Run();
}

// A class can go only when no object has it, no class derives from it and no other class may stand
// under it. Its own containment and attribute rows go by cascade.
void DoUndefineClass(Database& db, const Actor& actor, std::string_view className) {
  RequireAdministrator(actor);
  ClassRow c = RequireClass(db, className);
  if (c.Base) Fail(DXB_ERR_SCHEMA_NONREMOVABLE);
  const char* uses[] = {
      "SELECT 1 FROM objects WHERE class = ?1 LIMIT 1",
      "SELECT 1 FROM classes WHERE superclass = ?1 LIMIT 1",
      "SELECT 1 FROM class_containment WHERE parent = ?1 AND class <> ?1 LIMIT 1",
  };
  for (const char* sql : uses) {
    Query q(db, sql);
    q.Bind(1, c.Id);
    if (q.Step()) Fail(DXB_ERR_SCHEMA_IN_USE);
  }
  Query q(db, "DELETE FROM classes WHERE id = ?1");
  q.Bind(1, c.Id).Run();
}

// Stored values block the removal, and so does a class that uses the attribute for naming or as
// mandatory. Optional listings do not: they are deleted with it.
void DoUndefineAttribute(Database& db, const Actor& actor, std::string_view attribute) {
  RequireAdministrator(actor);
  AttributeRow a = RequireAttribute(db, attribute);
  if (a.Base) Fail(DXB_ERR_SCHEMA_NONREMOVABLE);
  const char* uses[] = {
      "SELECT 1 FROM vals WHERE attribute = ?1 LIMIT 1",
      "SELECT 1 FROM class_attributes WHERE attribute = ?1 AND kind <> 3 LIMIT 1",
  };
  for (const char* sql : uses) {
    Query q(db, sql);
    q.Bind(1, a.Id);
    if (q.Step()) Fail(DXB_ERR_SCHEMA_IN_USE);
  }
  // The order matters: class_attributes rows refer to the attribute without a cascade and must go
  // before it. Grants have no foreign key on the attribute and would otherwise stay behind.
  const char* cleanup[] = {
      "DELETE FROM class_attributes WHERE attribute = ?1",
      "DELETE FROM attribute_grants WHERE attribute = ?1",
      "DELETE FROM attributes WHERE id = ?1",
  };
  for (const char* sql : cleanup) {
    Query q(db, sql);
    q.Bind(1, a.Id).Run();
  }
}

// Sets the trustee's rights on this object rather than adding to them: BROWSE granted after BROWSE
// and CREATE leaves BROWSE. Zero, also after unknown bits are masked off, removes the grant.
// Grants at higher levels are untouched and still apply.
void DoGrantObjectRights(Database& db, const Actor& actor, std::string_view object,
                         std::string_view trustee, unsigned rights) {
  ObjectRow o = RequireObject(db, object);
  ObjectRow t = RequireObject(db, trustee);
  if (!(ObjectRights(db, actor, o.Id) & RIGHT_SUPERVISOR)) Fail(DXB_ERR_NO_ACCESS);
  rights &= kAllObjectRights;
  if (rights == 0) {
    Query q(db, "DELETE FROM object_grants WHERE object = ?1 AND trustee = ?2");
    q.Bind(1, o.Id).Bind(2, t.Id).Run();
    return;
  }
  Query q(db, "INSERT INTO object_grants(object, trustee, rights) VALUES (?1, ?2, ?3) "
              "ON CONFLICT(object, trustee) DO UPDATE SET rights = excluded.rights");
  q.Bind(1, o.Id).Bind(2, t.Id).Bind(3, int64_t(rights)).Run();
}

// Works like DoGrantObjectRights, for one attribute or, without `attribute`, for all of them,
// stored as 0. Granting on all needs the attribute supervisor right on all; having it on a single
// attribute is enough only for that attribute.
void DoGrantAttributeRights(Database& db, const Actor& actor, std::string_view object,
                            std::optional<std::string_view> attribute, std::string_view trustee,
                            unsigned rights) {
  ObjectRow o = RequireObject(db, object);
  int64_t attributeId = attribute ? RequireAttribute(db, *attribute).Id : 0;
  ObjectRow t = RequireObject(db, trustee);
  if (!(AttributeRights(db, actor, o.Id, attributeId) & RIGHT_ATTRIBUTE_SUPERVISOR))
    Fail(DXB_ERR_NO_ACCESS);
  rights &= kAllAttributeRights;
  if (rights == 0) {
    Query q(db, "DELETE FROM attribute_grants WHERE object = ?1 AND attribute = ?2 AND trustee = ?3");
    q.Bind(1, o.Id).Bind(2, attributeId).Bind(3, t.Id).Run();
    return;
  }
  Query q(db, "INSERT INTO attribute_grants(object, attribute, trustee, rights) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT(object, attribute, trustee) DO UPDATE SET rights = excluded.rights");
  q.Bind(1, o.Id).Bind(2, attributeId).Bind(3, t.Id).Bind(4, int64_t(rights)).Run();
}

// The stored password hash of an object (empty when it has none).
std::string PasswordHashOf(Database& db, std::string_view object, int64_t* id = nullptr) {
  ObjectRow o = RequireObject(db, object);
  if (id) *id = o.Id;
  Query q(db, "SELECT password FROM objects WHERE id = ?1");
  q.Bind(1, o.Id);
  if (!q.Step() || q.IsNull(0)) return {};
  return q.Text(0);
}

void SetPasswordHash(Database& db, int64_t object, std::string_view hash) {
  Query q(db, "UPDATE objects SET password = ?2 WHERE id = ?1");
  q.Bind(1, object).Bind(2, hash).Run();
  // An UPDATE that matches no row is no error to SQLite, so the count of changed rows tells
  // whether the object was there.
  if (sqlite3_changes(db.Handle()) != 1) Fail(DXB_ERR_NO_SUCH_ENTRY);
}

// The border between exceptions and codes: inside, Fail throws and the stack unwinds; outside,
// callers get an int. Calls may be nested, in which case the inner one has already turned its
// exceptions into a code that the outer code must test.
int Guarded(const std::function<int()>& work) {
  try {
    return work();
  } catch (const Failure& f) {
    return f.Code;
  } catch (const std::bad_alloc&) {
    return DXB_ERR_NO_MEMORY;
  } catch (...) {
    return DXB_ERR_SYSTEM_FAILURE;
  }
}

// ---- Sessions --------------------------------------------------------------

class EmbeddedSession final : public Session {
 public:
  EmbeddedSession(std::shared_ptr<EmbeddedStore> store, Actor actor)
      : store_(std::move(store)), actor_(actor) {}

  int Read(std::string_view object, std::string_view attribute,
           std::vector<std::string>& values) override {
    values.clear();
    int code = store_->Run(false, [&](Database& db) { DoRead(db, actor_, object, attribute, values); });
    // An error may come after some rows were appended, so the caller gets either the full list or
    // an empty one.
    if (code != DXB_OK) values.clear();
    return code;
  }

  int Write(std::string_view object, std::string_view attribute,
            std::span<const std::string> values, std::string_view context) override {
    return store_->Run(true, [&](Database& db) {
      DoWrite(db, actor_, store_->TreeName(), object, attribute, values, context);
    });
  }

  int Details(std::string_view object, ObjectDetails& details) override {
    return store_->Run(false, [&](Database& db) { DoDetails(db, object, details); });
  }

  int List(std::string_view container, const std::string* className, bool subtree,
           std::vector<ListedObject>& objects) override {
    objects.clear();
    int code = store_->Run(
        false, [&](Database& db) { DoList(db, actor_, container, className, subtree, objects); });
    if (code != DXB_OK) objects.clear();
    return code;
  }

  int Create(std::string_view object, std::string_view className,
             std::span<const InitialValue> values, std::string_view context) override {
    return store_->Run(true, [&](Database& db) {
      DoCreate(db, actor_, store_->TreeName(), object, className, values, context);
    });
  }

  int Delete(std::string_view object, bool subtree) override {
    return store_->Run(true, [&](Database& db) { DoDelete(db, actor_, object, subtree); });
  }

  int VerifyPassword(std::string_view object, std::string_view password) override {
    std::string hash;
    int code = store_->Run(false, [&](Database& db) { hash = PasswordHashOf(db, object); });
    if (code != DXB_OK) return code;
    // The slow hash runs outside any transaction.
    return PasswordMatches(password, hash) ? DXB_OK : DXB_ERR_FAILED_AUTHENTICATION;
  }

  // Two ways in. With the old password, it must match, and the object must be the session's own
  // unless the session has password rights on it. Without it, those rights are required. Reading,
  // hashing and writing are separate steps, so that the slow hash holds no transaction open.
  int ChangePassword(std::string_view object, const std::string* oldPassword,
                     std::string_view newPassword) override {
    std::string current;
    int64_t id = 0;
    unsigned rights = 0;
    int code = store_->Run(false, [&](Database& db) {
      // Hash, id and rights are read in one transaction and so describe the same state of the same
      // object.
      current = PasswordHashOf(db, object, &id);
      rights = ObjectRights(db, actor_, id);
    });
    if (code != DXB_OK) return code;
    bool privileged = rights & (RIGHT_PASSWORD | RIGHT_SUPERVISOR);
    if (oldPassword) {
      if (!PasswordMatches(*oldPassword, current)) return DXB_ERR_FAILED_AUTHENTICATION;
      if (!privileged && actor_.Object != id) return DXB_ERR_NO_ACCESS;
    } else if (!privileged) {
      return DXB_ERR_NO_ACCESS;
    }
    // HashPassword is called outside Run, so exceptions raised around it need their own guard.
    return Guarded([&] {
      std::string hash;
      int rc = HashPassword(newPassword, store_->HashIterations(), hash);
      if (rc != DXB_OK) return rc;
      return store_->Run(true, [&](Database& db) {
        // The object named must still be the one checked above.
        ObjectRow o = RequireObject(db, object);
        // Between the two transactions the object could have been deleted and another created
        // under its name. Ids are not reused, so a different id shows it and the new object's
        // password is left alone.
        if (o.Id != id) Fail(DXB_ERR_NO_SUCH_ENTRY);
        SetPasswordHash(db, id, hash);
      });
    });
  }

  int DefineAttribute(const AttributeDefinition& definition) override {
    return store_->Run(true, [&](Database& db) { DoDefineAttribute(db, actor_, definition); });
  }
  int DefineClass(const ClassDefinition& definition) override {
    return store_->Run(true, [&](Database& db) { DoDefineClass(db, actor_, definition); });
  }
  int AddAttribute(std::string_view attribute, std::string_view className) override {
    return store_->Run(true, [&](Database& db) { DoAddAttribute(db, actor_, attribute, className); });
  }
  int UndefineClass(std::string_view className) override {
    return store_->Run(true, [&](Database& db) { DoUndefineClass(db, actor_, className); });
  }
  int UndefineAttribute(std::string_view attribute) override {
    return store_->Run(true, [&](Database& db) { DoUndefineAttribute(db, actor_, attribute); });
  }
  int GrantObjectRights(std::string_view object, std::string_view trustee,
                        unsigned rights) override {
    return store_->Run(true, [&](Database& db) {
      DoGrantObjectRights(db, actor_, object, trustee, rights);
    });
  }
  int GrantAttributeRights(std::string_view object, std::optional<std::string_view> attribute,
                           std::string_view trustee, unsigned rights) override {
    return store_->Run(true, [&](Database& db) {
      DoGrantAttributeRights(db, actor_, object, attribute, trustee, rights);
    });
  }

 private:
  // Shared ownership keeps the store and its pool alive while any session exists.
  const std::shared_ptr<EmbeddedStore> store_;
  const Actor actor_;
};

// The bare name and the side files SQLite may put next to it. Some of them need not exist, so the
// result of unlink is ignored.
void RemoveStoreFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

}  // namespace

// ---- EmbeddedStore ---------------------------------------------------------

EmbeddedStore::EmbeddedStore(const Settings& settings, std::string tree)
    : path_(settings.StorePath),
      busyMs_(settings.BusyTimeoutMs),
      hashIterations_(settings.HashIterations),
      tree_(std::move(tree)) {}

EmbeddedStore::~EmbeddedStore() = default;

// The file must exist, since the flags do not include SQLITE_OPEN_CREATE. The format is checked
// before anything else is read, and `store` is set only on success.
int EmbeddedStore::Open(const Settings& settings, std::shared_ptr<EmbeddedStore>& store) {
  return Guarded([&] {
    std::unique_ptr<Database> db =
        Database::Open(settings.StorePath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                       settings.BusyTimeoutMs);
    std::string tree;
    {
      Transaction t(*db, false);
      if (MetaText(*db, "format") != kFormat) Fail(DXB_ERR_SYSTEM_FAILURE);
      // Read once and kept, so that resolving names later needs no query.
      tree = MetaText(*db, "tree");
      t.Commit();
    }
    std::shared_ptr<EmbeddedStore> opened(new EmbeddedStore(settings, std::move(tree)));
    // The connection used for the checks becomes the first of the pool and must be counted, or the
    // bound would be off by one.
    opened->open_ = 1;
    opened->idle_.push_back(std::move(db));
    store = std::move(opened);
    return DXB_OK;
  });
}

// Hands out an idle connection or opens a new one. With 16 open and none idle, a thread holding
// none waits, while a thread inside a call (tBorrowed above 0) goes on and opens a 17th. Each
// connection must go back through Return on the same thread, because tBorrowed is counted per
// thread.
std::unique_ptr<Database> EmbeddedStore::Borrow() {
  {
    std::unique_lock<std::mutex> hold(poolLock_);
    poolReturned_.wait(hold, [this] { return !idle_.empty() || open_ < kPoolSize || tBorrowed > 0; });
    if (!idle_.empty()) {
      std::unique_ptr<Database> db = std::move(idle_.back());
      idle_.pop_back();
      ++tBorrowed;
      return db;
    }
    // The place is claimed under the lock, before the slow open below runs without it, so that
    // threads arriving together cannot all take the last place.
    ++open_;
  }
  try {
    std::unique_ptr<Database> db = Database::Open(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, busyMs_);
    ++tBorrowed;
    return db;
  } catch (...) {
    std::lock_guard<std::mutex> hold(poolLock_);
    // Gives the claimed place back and wakes a waiter that may now use it; otherwise a failed open
    // would shrink the pool for good.
    --open_;
    poolReturned_.notify_one();
    throw;
  }
}

void EmbeddedStore::Return(std::unique_ptr<Database> db) {
  if (tBorrowed > 0) --tBorrowed;
  // Declared outside the locked block, so that a surplus connection is closed after the lock is
  // released.
  std::unique_ptr<Database> closing;
  {
    std::lock_guard<std::mutex> hold(poolLock_);
    // While more than 16 are open, a returned connection is closed instead of kept: at 17 the
    // count drops to 16, and the next one returned goes to the idle list.
    if (open_ <= kPoolSize) {
      idle_.push_back(std::move(db));
    } else {
      closing = std::move(db);  // one opened beyond the bound by a nested call
      --open_;
    }
  }
  poolReturned_.notify_one();
}

// The path for every call on an open store: borrow, begin, work, commit, return. `work` reports
// failure by throwing; Commit is then skipped and the error comes out as a code. A write made by
// `work` therefore counts only if this returns DXB_OK.
int EmbeddedStore::Run(bool write, const std::function<void(Database&)>& work) {
  return Guarded([&] {
    std::unique_ptr<Database> db = Borrow();
    try {
      Transaction t(*db, write);
      work(*db);
      t.Commit();
    } catch (...) {
      // The transaction object lives inside the try block and is already destroyed here, so the
      // connection goes back to the pool with no transaction object attached.
      Return(std::move(db));
      throw;
    }
    Return(std::move(db));
    return DXB_OK;
  });
}

int EmbeddedStore::ServerName(std::string& name) {
  return Run(false, [&](Database& db) {
    int64_t id = MetaId(db, "server");
    if (!id) Fail(DXB_ERR_NO_SUCH_ENTRY);
    name = ObjectName(db, id);
  });
}

// Without `object` the session is anonymous: Actor keeps its defaults, and only calls that need no
// rights succeed. The password is compared after the transaction has ended, and `session` is set
// only on success.
int EmbeddedStore::Login(std::optional<std::string_view> object, std::string_view password,
                         std::unique_ptr<Session>& session) {
  return Guarded([&] {
    Actor actor;
    if (object) {
      std::string hash;
      int code = Run(false, [&](Database& db) {
        hash = PasswordHashOf(db, *object, &actor.Object);
        // The administrator is known by id and not by name. A missing `meta` entry gives 0, which
        // matches no object found here.
        actor.Administrator = actor.Object == MetaId(db, "administrator");
      });
      if (code != DXB_OK) return code;
      if (!PasswordMatches(password, hash)) return DXB_ERR_FAILED_AUTHENTICATION;
    }
    session = std::make_unique<EmbeddedSession>(shared_from_this(), actor);
    return DXB_OK;
  });
}

// Builds the store under a temporary name in one transaction and renames it when complete, so
// `path` never shows a half-built store. The order follows the dependencies: attributes, classes,
// additions to base classes, objects, the two roles, grants. `error` is set before each item, so
// that a failure thrown deep inside is reported with that item's line.
int EmbeddedStore::Build(const std::string& path, const TreeImage& image,
                         const std::function<bool(std::string&)>& nextPassword,
                         unsigned hashIterations, BuildError& error) {
  error = BuildError{};
  if (!IsTreeName(image.Tree)) {
    error = {DXB_ERR_ILLEGAL_NAME, image.TreeLine, "tree name \"" + image.Tree + "\""};
    return error.Code;
  }
  auto refuse = [&](int number, const std::string& file) {
    error = {number == EEXIST ? DXB_ERR_ENTRY_ALREADY_EXISTS : DXB_ERR_SYSTEM_FAILURE, 0,
             file + ": " + strerror(number)};
    return error.Code;
  };
  struct stat existing;
  // lstat does not follow links, so even a link that points nowhere counts as an existing file.
  // This is an early refusal; the rename at the end decides.
  if (lstat(path.c_str(), &existing) == 0) return refuse(EEXIST, path);
  // Standing next to the target, the file is on the same file system, which the rename needs.
  std::string building = path + ".partial-XXXXXX";
  int fd = mkostemp(building.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return refuse(errno, path);
  // Only the name is needed: SQLite opens the file itself and takes an empty file for a new
  // database.
  close(fd);

  // No account exists yet, so the build acts with the administrator flag alone and all rights
  // checks in the Do functions pass.
  const Actor admin{0, true};
  const std::string& tree = image.Tree;
  auto resolve = [&](std::string_view name) {
    std::string out;
    int code = ResolveName(tree, "", name, out);
    if (code != DXB_OK) Fail(code);
    return out;
  };
  int code = Guarded([&] {
    std::unique_ptr<Database> db =
        Database::Open(building, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, DEFAULT_BUSY_TIMEOUT_MS);
    // SQLite cannot switch to WAL inside a transaction, so this comes first. The mode is recorded
    // in the file and holds for later connections.
    db->Exec("PRAGMA journal_mode = WAL");
    Transaction t(*db, true);
    db->Exec(kTables);
    InstallBaseSchema(*db);
    SetMeta(*db, "format", kFormat);
    SetMeta(*db, "tree", tree);
    std::string root = "\\" + tree;
    {
      // The root is inserted directly because DoCreate needs a parent and refuses a name without
      // one.
      Query q(*db, "INSERT INTO objects(parent, name, key, class) VALUES "
                   "(NULL, ?1, ?2, (SELECT id FROM classes WHERE name = ?3))");
      q.Bind(1, root).Bind(2, FoldCase(root)).Bind(3, ROOT_CLASS).Run();
    }
    int64_t rootId = sqlite3_last_insert_rowid(db->Handle());
    SetMeta(*db, "root", std::to_string(rootId));

    for (const TreeImage::Attribute& a : image.Attributes) {
      // Code 0 marks the item as in progress; the real code is filled in after the guarded block
      // if one is returned.
      error = {0, a.Line, "attribute \"" + a.Definition.Name + "\""};
      DoDefineAttribute(*db, admin, a.Definition);
    }
    for (const TreeImage::Class& c : image.Classes) {
      error = {0, c.Line, "class \"" + c.Definition.Name + "\""};
      DoDefineClass(*db, admin, c.Definition);
    }
    for (const TreeImage::Extension& e : image.Extensions) {
      error = {0, e.Line, "optional attribute \"" + e.Attribute + "\" of \"" + e.Class + "\""};
      ClassRow c = RequireClass(*db, e.Class);
      if (!c.Base) Fail(DXB_ERR_INVALID_REQUEST);  // other classes list their own
      DoAddAttribute(*db, admin, e.Attribute, e.Class);
    }
    for (const TreeImage::Object& o : image.Objects) {
      error = {0, o.Line, "object \"" + o.Name + "\""};
      std::string name = resolve(o.Name);
      int64_t id = 0;
      // The root's row is already there, so an entry for it only supplies values, and possibly a
      // password. No naming value is filled in as DoCreate does; CheckGroups fails if a mandatory
      // one is missing.
      if (EqualNoCase(name, root)) {
        if (!EqualNoCase(o.Class, ROOT_CLASS)) Fail(DXB_ERR_INVALID_REQUEST);
        std::vector<ValueGroup> groups = GroupValues(*db, tree, "", o.Values);
        ClassRules rules = LoadRules(*db, RequireClass(*db, ROOT_CLASS).Id);
        CheckGroups(groups, rules);
        InsertValueGroups(*db, rootId, groups);
        id = rootId;
      } else {
        id = DoCreate(*db, admin, tree, name, o.Class, o.Values, "");
      }
      // Passwords are taken from the input one for each marked object, in the order of the image.
      if (o.PasswordFromInput) {
        std::string password;
        if (!nextPassword(password)) {
          error.What += ": no password left in the input";
          Fail(DXB_ERR_INVALID_REQUEST);
        }
        std::string hash;
        // Hashing inside the transaction delays nobody here, since the file still has its
        // temporary name. Apply works on a live store and hashes beforehand.
        int rc = HashPassword(password, hashIterations, hash);
        WipePassword(password);
        if (rc != DXB_OK) Fail(rc);
        SetPasswordHash(*db, id, hash);
      } else if (!o.PasswordHash.empty()) {
        if (!IsPasswordHash(o.PasswordHash)) {
          error.What += ": not a password hash";
          Fail(DXB_ERR_INVALID_REQUEST);
        }
        SetPasswordHash(*db, id, o.PasswordHash);
      }
    }
    // The roles are stored as object ids, so they can be set only after all objects exist; a name
    // that matches none fails.
    const std::pair<const char*, const std::string*> roles[] = {
        {"server", &image.Server}, {"administrator", &image.Administrator}};
    for (const auto& [key, name] : roles) {
      error = {0, image.TreeLine, std::string(key) + " \"" + *name + "\""};
      SetMeta(*db, key, std::to_string(RequireObject(*db, resolve(*name)).Id));
    }
    {
      std::string server = ObjectName(*db, MetaId(*db, "server"));
      if (server.size() >= DXB_SERVER_NAME_BYTES) Fail(DXB_ERR_ILLEGAL_NAME);
    }
    for (const TreeImage::Grant& g : image.Grants) {
      error = {0, g.Line, "grant on \"" + g.Object + "\" to \"" + g.Trustee + "\""};
      std::string object = resolve(g.Object), trustee = resolve(g.Trustee);
      if (g.OnAttributes) {
        std::optional<std::string_view> attribute;
        if (g.Attribute) attribute = *g.Attribute;
        DoGrantAttributeRights(*db, admin, object, attribute, trustee, g.Rights);
      } else {
        DoGrantObjectRights(*db, admin, object, trustee, g.Rights);
      }
    }
    // The build succeeded, so the note about the last item is cleared.
    error = {};
    t.Commit();
    return DXB_OK;
  });
  // The connection is closed by now (its journal folded into the file): the
  // whole store takes its name, unless another store took it meanwhile.
  if (code == DXB_OK && renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
    code = refuse(errno, path);
  // Also reached when the rename failed, with the reason already set by refuse. The unfinished
  // file and its side files are removed in either case.
  if (code != DXB_OK) {
    error.Code = code;
    RemoveStoreFiles(building);
  }
  return code;
}

// Writes the store out in the form Build takes. One read transaction covers all queries, so the
// parts agree with each other. On failure `image` may be partly filled and is of use only with
// DXB_OK.
int EmbeddedStore::Export(TreeImage& image) {
  image = TreeImage{};
  return Run(false, [&](Database& db) {
    image.Tree = MetaText(db, "tree");
    image.Server = ObjectName(db, MetaId(db, "server"));
    image.Administrator = ObjectName(db, MetaId(db, "administrator"));
    {
      // Base attributes are left out because Build installs them itself through InstallBaseSchema.
      Query q(db, "SELECT name, oid, syntax, flags FROM attributes WHERE base = 0 ORDER BY id");
      while (q.Step()) {
        TreeImage::Attribute a;
        a.Definition.Name = q.Text(0);
        a.Definition.ObjectID = q.Text(1);
        std::string syntax = q.Text(2);
        a.Definition.Syntax = syntax.empty() ? 'S' : syntax[0];
        a.Definition.Flags = unsigned(q.Int(3));
        image.Attributes.push_back(std::move(a));
      }
    }
    {
      // Ordering by id puts superclasses and containment classes before the classes that name
      // them, as DoDefineClass requires when the image is built again.
      Query q(db,
              "SELECT c.id, c.name, c.oid, c.container, s.name FROM classes c "
              "LEFT JOIN classes s ON s.id = c.superclass WHERE c.base = 0 ORDER BY c.id");
      while (q.Step()) {
        TreeImage::Class c;
        int64_t id = q.Int(0);
        c.Definition.Name = q.Text(1);
        c.Definition.ObjectID = q.Text(2);
        c.Definition.Container = q.Int(3) != 0;
        c.Definition.SuperClass = q.Text(4);
        Query p(db,
                "SELECT c.name FROM class_containment cc JOIN classes c ON c.id = cc.parent "
                "WHERE cc.class = ?1 ORDER BY cc.seq");
        p.Bind(1, id);
        while (p.Step()) c.Definition.Containment.push_back(p.Text(0));
        Query a(db,
                "SELECT ca.kind, a.name FROM class_attributes ca JOIN attributes a ON a.id = ca.attribute "
                "WHERE ca.class = ?1 ORDER BY ca.kind, ca.seq");
        a.Bind(1, id);
        while (a.Step()) {
          int64_t kind = a.Int(0);
          auto& list = kind == kNaming      ? c.Definition.Naming
                       : kind == kMandatory ? c.Definition.Mandatory
                                            : c.Definition.Optional;
          list.push_back(a.Text(1));
        }
        image.Classes.push_back(std::move(c));
      }
    }
    {
      // Picks the rows with base 0 in base classes, that is, attributes added later. Additions to
      // other classes are already in those classes' own lists above.
      Query q(db,
              "SELECT c.name, a.name FROM class_attributes ca JOIN classes c ON c.id = ca.class "
              "JOIN attributes a ON a.id = ca.attribute WHERE c.base = 1 AND ca.base = 0 "
              "ORDER BY ca.class, ca.kind, ca.seq");
      while (q.Step()) image.Extensions.push_back({q.Text(0), q.Text(1)});
    }
    {
      // A parent must exist before its children are created, so its id is lower and ordering by id
      // gives an order Build can follow. Passwords leave the store only as hashes.
      Query q(db,
              "SELECT o.id, o.name, c.name, o.password FROM objects o "
              "JOIN classes c ON c.id = o.class ORDER BY o.id");
      while (q.Step()) {
        TreeImage::Object o;
        int64_t id = q.Int(0);
        o.Name = q.Text(1);
        o.Class = q.Text(2);
        if (!q.IsNull(3)) o.PasswordHash = q.Text(3);
        // `seq` restores the order within an attribute. The order between attributes follows their
        // ids and may differ from the order first written.
        Query v(db,
                "SELECT a.name, v.value FROM vals v JOIN attributes a ON a.id = v.attribute "
                "WHERE v.object = ?1 ORDER BY v.attribute, v.seq");
        v.Bind(1, id);
        while (v.Step()) o.Values.push_back({v.Text(0), v.Text(1)});
        image.Objects.push_back(std::move(o));
      }
    }
    {
      Query q(db,
              "SELECT o.name, t.name, g.rights FROM object_grants g "
              "JOIN objects o ON o.id = g.object JOIN objects t ON t.id = g.trustee "
              "ORDER BY g.object, g.trustee");
      while (q.Step()) {
        TreeImage::Grant g;
        g.Object = q.Text(0);
        g.Trustee = q.Text(1);
        g.Rights = unsigned(q.Int(2));
        image.Grants.push_back(std::move(g));
      }
    }
    {
      // The LEFT JOIN keeps grants for all attributes: 0 matches no attribute, the name comes back
      // NULL and Attribute stays unset, which is how Build recognises them.
      Query q(db,
              "SELECT o.name, a.name, t.name, g.rights FROM attribute_grants g "
              "JOIN objects o ON o.id = g.object JOIN objects t ON t.id = g.trustee "
              "LEFT JOIN attributes a ON a.id = g.attribute "
              "ORDER BY g.object, g.attribute, g.trustee");
      while (q.Step()) {
        TreeImage::Grant g;
        g.Object = q.Text(0);
        g.OnAttributes = true;
        if (!q.IsNull(1)) g.Attribute = q.Text(1);
        g.Trustee = q.Text(2);
        g.Rights = unsigned(q.Int(3));
        image.Grants.push_back(std::move(g));
      }
    }
  });
}

int OpenBackend(const Settings& settings, std::shared_ptr<Backend>& backend) {
  std::shared_ptr<EmbeddedStore> store;
  int code = EmbeddedStore::Open(settings, store);
  // `backend` is left as it was when opening fails.
  if (code == DXB_OK) backend = std::move(store);
  return code;
}

// ---- Applying changes -------------------------------------------------------

int EmbeddedStore::Apply(std::string_view login, std::string_view password,
                         const TreeImage& changes,
                         const std::function<bool(std::string&)>& nextPassword,
                         BuildError& error) {
  // Applies the objects and grants of `changes` to the open store on behalf of a logged-in
  // account, so the usual rights checks decide what it may do. All changes share one write
  // transaction: if one item fails, none of them stays, and `error` names that item.
  error = BuildError{};
  int code = Guarded([&] {
    Actor actor;
    std::string hash;
    int rc = Run(false, [&](Database& db) {
      hash = PasswordHashOf(db, login, &actor.Object);
      actor.Administrator = actor.Object == MetaId(db, "administrator");
    });
    if (rc != DXB_OK) return rc;
    if (!PasswordMatches(password, hash)) return DXB_ERR_FAILED_AUTHENTICATION;

    // The slow hashes of passwords from input are made before the
    // transaction, so that other writers do not wait for them.
    std::vector<std::string> inputHashes;
    // The hashes are collected in the order of the objects, which the loop in the transaction
    // relies on to pair them up again.
    for (const TreeImage::Object& o : changes.Objects) {
      if (!o.PasswordFromInput) continue;
      std::string text;
      if (!nextPassword(text)) {
        error = {0, o.Line, "object \"" + o.Name + "\": no password left in the input"};
        return int(DXB_ERR_INVALID_REQUEST);
      }
      std::string made;
      rc = HashPassword(text, hashIterations_, made);
      WipePassword(text);
      if (rc != DXB_OK) return rc;
      inputHashes.push_back(std::move(made));
    }

    return Run(true, [&](Database& db) {
      auto resolve = [&](std::string_view name) {
        std::string out;
        int result = ResolveName(tree_, "", name, out);
        if (result != DXB_OK) Fail(result);
        return out;
      };
      size_t nextHash = 0;
      for (const TreeImage::Object& o : changes.Objects) {
        error = {0, o.Line, "object \"" + o.Name + "\""};
        std::string name = resolve(o.Name);
        ObjectRow row;
        int64_t id = 0;
        // An existing object is updated and a missing one created. An update leaves the attributes
        // that are not mentioned as they are.
        if (FindObject(db, name, row)) {
          // An object's class cannot be changed this way, so the text must name the class it
          // already has.
          if (RequireClass(db, o.Class).Id != row.Class) {
            error.What += ": the object has another class";
            Fail(DXB_ERR_INVALID_REQUEST);
          }
          // Each attribute named is replaced by all its values of the text.
          std::vector<std::pair<std::string, std::vector<std::string>>> groups;
          // DoWrite replaces the whole list, so writing the values one by one would leave only the
          // last. They are gathered first: two values of one attribute become a single write of
          // both.
          for (const InitialValue& v : o.Values) {
            auto group = std::find_if(groups.begin(), groups.end(),
                                      [&](const auto& g) { return EqualNoCase(g.first, v.Attribute); });
            if (group == groups.end()) group = groups.insert(groups.end(), {v.Attribute, {}});
            group->second.push_back(v.Value);
          }
          for (const auto& [attribute, values] : groups)
            DoWrite(db, actor, tree_, name, attribute, values, "");
          id = row.Id;
        } else {
          id = DoCreate(db, actor, tree_, name, o.Class, o.Values, "");
        }
        // An entry that gives no password leaves the present one in place.
        if (!o.PasswordFromInput && o.PasswordHash.empty()) continue;
        // Checked for new objects as well: the right to create an object does not include the
        // right to set its password.
        if (!(ObjectRights(db, actor, id) & (RIGHT_PASSWORD | RIGHT_SUPERVISOR)))
          Fail(DXB_ERR_NO_ACCESS);
        if (!o.PasswordFromInput && !IsPasswordHash(o.PasswordHash)) {
          error.What += ": not a password hash";
          Fail(DXB_ERR_INVALID_REQUEST);
        }
        // nextHash advances only for objects marked for input, the same ones and in the same order
        // as in the hashing loop, so each gets the hash made for it.
        SetPasswordHash(db, id, o.PasswordFromInput ? inputHashes[nextHash++] : o.PasswordHash);
      }
      // Grants come after all objects, so they may name objects created in the same call.
      for (const TreeImage::Grant& g : changes.Grants) {
        error = {0, g.Line, "grant on \"" + g.Object + "\" to \"" + g.Trustee + "\""};
        std::string object = resolve(g.Object), trustee = resolve(g.Trustee);
        if (g.OnAttributes) {
          std::optional<std::string_view> attribute;
          if (g.Attribute) attribute = *g.Attribute;
          DoGrantAttributeRights(db, actor, object, attribute, trustee, g.Rights);
        } else {
          DoGrantObjectRights(db, actor, object, trustee, g.Rights);
        }
      }
      error = {};
    });
  });
  if (code != DXB_OK) error.Code = code;
  return code;
}

}  // namespace dxb
