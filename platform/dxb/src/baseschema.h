// The base schema every tree holds from its creation: the directory's own
// classes (the tree root, places, users, groups, the directory server's
// object) and the attributes they and the system's classes rely on.
#pragma once

#include <string_view>

namespace dxb {

class Database;

// The class of the tree's root object; no object of it can be created.
constexpr std::string_view ROOT_CLASS = "Tree Root";
// The class every class derives from.
constexpr std::string_view TOP_CLASS = "Top";
// The classes of the objects dxbadmin create makes.
constexpr std::string_view ORGANIZATION_CLASS = "Organization";
constexpr std::string_view SERVER_CLASS = "ZCP Server";
constexpr std::string_view USER_CLASS = "User";

// Inserts the base schema into a store whose schema tables are empty; every
// row it writes is marked as base schema.
void InstallBaseSchema(Database& db);

}  // namespace dxb
