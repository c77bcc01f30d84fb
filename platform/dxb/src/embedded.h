// The embedded store: one directory tree in one SQLite database file that
// every process on the host opens at once (tesscfg writes while tessald, the
// drivers and chvcvr read and write).
//
// The file is in WAL mode, so readers never wait for a writer and see every
// committed write at once; writers wait for each other up to the busy
// timeout. Each call is one transaction, so a crash loses nothing that a call
// reported as done and leaves nothing half-done. Connections are pooled per
// process: a thread borrows one for the length of a call, which lets many
// threads work through one context at the same time.
//
// Besides the Backend interface, the store gives dxbadmin its whole content
// as a TreeImage and builds a new store file from one.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"

namespace dxb {

class Database;

// A whole tree as plain data, in the order it is built: what dxbadmin dump
// writes and load reads, and what dxbadmin create starts from. The schema
// entries are those beyond the base schema, which every tree holds; the
// objects come parents first, the tree root (when it has values) first of
// all. `Line` is where a record stood in a text, for error messages.
struct TreeImage {
  struct Attribute {
    AttributeDefinition Definition;
    int Line = 0;
  };
  struct Class {
    ClassDefinition Definition;
    int Line = 0;
  };
  // An optional attribute added to a class of the base schema.
  struct Extension {
    std::string Class, Attribute;
    int Line = 0;
  };
  struct Object {
    std::string Name, Class;
    std::vector<InitialValue> Values;
    std::string PasswordHash;        // stored form, or empty
    bool PasswordFromInput = false;  // set from the password input instead
    int Line = 0;
  };
  struct Grant {
    std::string Object, Trustee;
    bool OnAttributes = false;              // attribute rights, else object rights
    std::optional<std::string> Attribute;   // attribute rights: none means all attributes
    unsigned Rights = 0;
    int Line = 0;
  };
  std::string Tree, Server, Administrator;
  int TreeLine = 0;
  std::vector<Attribute> Attributes;
  std::vector<Class> Classes;
  std::vector<Extension> Extensions;
  std::vector<Object> Objects;
  std::vector<Grant> Grants;
};

// Why building a store failed: a DXB_ERR_* code, the line of the record that
// caused it (0 when it belongs to no record) and a short description.
struct BuildError {
  int Code = 0;
  int Line = 0;
  std::string What;
};

class EmbeddedStore final : public Backend, public std::enable_shared_from_this<EmbeddedStore> {
 public:
  // Opens an existing store file.
  static int Open(const Settings& settings, std::shared_ptr<EmbeddedStore>& store);

  // Creates the store file `path` (which must not exist, mode 0600) holding
  // exactly `image`, in one transaction; on failure the file is removed.
  // The store is built under a temporary name in the same folder and renamed
  // into place only when complete, so that a build killed part-way leaves no
  // store at `path` that a later build would refuse and nothing could use.
  // Objects whose password comes from input get the hash of the next text
  // `nextPassword` gives (false: no more input).
  static int Build(const std::string& path, const TreeImage& image,
                   const std::function<bool(std::string&)>& nextPassword,
                   unsigned hashIterations, BuildError& error);

  // The whole tree, as Build takes it.
  int Export(TreeImage& image);

  // Applies the objects and grants of `changes` to this store in one
  // transaction, acting as `login` once its password is checked, so that the
  // schema and the rights apply as to every other writer: an object that
  // does not exist is created, one that does (of the same class) gets each
  // attribute the text names replaced by the text's values; grants replace
  // earlier ones. Passwords from input come from `nextPassword`. On any
  // refusal nothing changes and `error` names the record.
  int Apply(std::string_view login, std::string_view password, const TreeImage& changes,
            const std::function<bool(std::string&)>& nextPassword, BuildError& error);

  ~EmbeddedStore() override;

  const std::string& TreeName() const override { return tree_; }
  int ServerName(std::string& name) override;
  int Login(std::optional<std::string_view> object, std::string_view password,
            std::unique_ptr<Session>& session) override;

  // Runs `work` on a pooled connection inside one transaction and turns what
  // it throws into a DXB_ERR_* code.
  int Run(bool write, const std::function<void(Database&)>& work);
  unsigned HashIterations() const { return hashIterations_; }

 private:
  EmbeddedStore(const Settings& settings, std::string tree);
  std::unique_ptr<Database> Borrow();
  void Return(std::unique_ptr<Database> db);

  const std::string path_;
  const unsigned busyMs_;
  const unsigned hashIterations_;
  const std::string tree_;  // the tree's name, fixed when the tree was made
  // The connections: at most kPoolSize open at once (a call beyond waits
  // for one to come back), since SQLite keeps the descriptor of a connection
  // closed while the process holds a lock on the file: a burst of calls that
  // each opened one would leave that many descriptors behind.
  std::mutex poolLock_;     // guards idle_ and open_
  std::condition_variable poolReturned_;
  std::vector<std::unique_ptr<Database>> idle_;
  size_t open_ = 0;         // connections open, idle or borrowed
};

}  // namespace dxb
