// The base schema's tables (see baseschema.h). Object identifiers are those
// of the standard X.500 attribute types and object classes where one
// exists, else none.
#include "baseschema.h"

#include <initializer_list>

#include "backend.h"
#include "sqlite.h"

namespace dxb {
namespace {

struct BaseAttribute {
  const char* Name;
  const char* ObjectID;
  char Syntax;
  unsigned Flags;
};

constexpr unsigned kImmediate = ATTRIBUTE_IMMEDIATE;
constexpr unsigned kSingle = ATTRIBUTE_SINGLE_VALUED | ATTRIBUTE_IMMEDIATE;

const BaseAttribute kAttributes[] = {
    {"CN", "2.5.4.3", 'S', kImmediate},
    {"C", "2.5.4.6", 'S', kSingle},
    {"L", "2.5.4.7", 'S', kImmediate},
    {"O", "2.5.4.10", 'S', kImmediate},
    {"OU", "2.5.4.11", 'S', kImmediate},
    {"Description", "2.5.4.13", 'S', kImmediate},
    {"Member", "2.5.4.31", 'D', kImmediate},
    {"Revision", "", 'S', kImmediate},
    {"Login Disabled", "", 'S', kImmediate},
    {"Private Key", "", 'S', kSingle},
    {"Public Key", "", 'S', kSingle},
    {"Login Intruder Address", "", 'S', kSingle},
    {"Login Intruder Attempts", "", 'S', kSingle},
};

using Names = std::initializer_list<const char*>;

struct BaseClass {
  const char* Name;
  const char* ObjectID;
  const char* SuperClass;  // NULL only for Top
  bool Container;
  Names Containment;
  Names Naming;
  Names Mandatory;
  Names Optional;
};

// Classes an ordinary object of the tree stands in.
#define TAUDIT_PLACES "Locality", "Organization", "Organizational Unit"

const BaseClass kClasses[] = {
    {"Top", "2.5.6.0", nullptr, false, {}, {}, {}, {"Description", "Revision"}},
    {"Tree Root", "", "Top", true, {}, {}, {}, {}},
    {"Country", "2.5.6.2", "Top", true, {"Tree Root"}, {"C"}, {"C"}, {}},
    {"Locality", "2.5.6.3", "Top", true, {"Tree Root", "Country", TAUDIT_PLACES}, {"L"}, {"L"}, {}},
    {"Organization", "2.5.6.4", "Top", true, {"Tree Root", "Country", "Locality"}, {"O"}, {"O"}, {}},
    {"Organizational Unit", "2.5.6.5", "Top", true, {TAUDIT_PLACES}, {"OU"}, {"OU"}, {}},
    {"User", "", "Top", false, {TAUDIT_PLACES}, {"CN"}, {"CN"},
     {"Login Disabled", "Login Intruder Address", "Login Intruder Attempts", "Public Key",
      "Private Key"}},
    {"Group", "2.5.6.9", "Top", false, {TAUDIT_PLACES}, {"CN"}, {"CN"}, {"Member"}},
    {"ZCP Server", "", "Top", false, {"Tree Root", "Country", TAUDIT_PLACES}, {"CN"}, {"CN"}, {}},
};

#undef TAUDIT_PLACES

}  // namespace

void InstallBaseSchema(Database& db) {
  for (const BaseAttribute& a : kAttributes) {
    Query q(db, "INSERT INTO attributes(name, oid, syntax, flags, base) VALUES (?1, ?2, ?3, ?4, 1)");
    q.Bind(1, a.Name).Bind(2, a.ObjectID).Bind(3, std::string_view(&a.Syntax, 1));
    q.Bind(4, int64_t(a.Flags)).Run();
  }
  for (const BaseClass& c : kClasses) {
    Query q(db,
            "INSERT INTO classes(name, oid, container, superclass, base) "
            "VALUES (?1, ?2, ?3, (SELECT id FROM classes WHERE name = ?4), 1)");
    q.Bind(1, c.Name).Bind(2, c.ObjectID).Bind(3, int64_t(c.Container));
    if (c.SuperClass) q.Bind(4, c.SuperClass);
    q.Run();
  }
  // Containment may name classes of later rows, so it follows all classes.
  for (const BaseClass& c : kClasses) {
    int64_t seq = 0;
    for (const char* parent : c.Containment) {
      Query q(db,
              "INSERT INTO class_containment(class, seq, parent) VALUES "
              "((SELECT id FROM classes WHERE name = ?1), ?2, (SELECT id FROM classes WHERE name = ?3))");
      q.Bind(1, c.Name).Bind(2, seq++).Bind(3, parent).Run();
    }
    const std::pair<int64_t, Names> kinds[] = {{1, c.Naming}, {2, c.Mandatory}, {3, c.Optional}};
    for (const auto& [kind, names] : kinds) {
      seq = 0;
      for (const char* attribute : names) {
        Query q(db,
                "INSERT INTO class_attributes(class, kind, seq, attribute, base) VALUES "
                "((SELECT id FROM classes WHERE name = ?1), ?2, ?3, "
                "(SELECT id FROM attributes WHERE name = ?4), 1)");
        q.Bind(1, c.Name).Bind(2, kind).Bind(3, seq++).Bind(4, attribute).Run();
      }
    }
  }
}

}  // namespace dxb
