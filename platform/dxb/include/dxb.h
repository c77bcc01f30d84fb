/*
 * dxb.h - the directory access library (libdxb.so).
 *
 * Every deliverable reaches the directory only through these calls: tessald
 * reads its configuration and checks client passwords, the channel drivers
 * read their channel objects (chvcvr also writes), and tesscfg defines the
 * schema, creates the configuration objects, sets passwords and grants
 * rights. The library keeps one directory tree in an embedded database file
 * that every process on the host shares (see "Settings"); the calls behave
 * the same whatever backend stands behind them.
 *
 * The interface is plain C. Nothing throws; every call returns normally.
 *
 * ------------------------------------------------------------------------
 * Return conventions
 * ------------------------------------------------------------------------
 *  - int results: 1 (non-zero) success, 0 failure, except where a call says
 *    it returns a number (DXBRead, DXBReadDN, DXBEnumerateObjects: the
 *    number of values found, never negative, 0 for none or failure;
 *    DXBGetAPIVersion: the interface version).
 *  - pointer results: NULL on failure.
 *  - After every call that is given a value list, the list's LastError holds
 *    0 (success) or the negative DXB_ERR_* code of the failure. Calls made
 *    without a list (DXBInit, DXBAuthenticate, DXBCreateValueStruct,
 *    DXBGetServerInfo with a NULL list, DXBTerminate) and DXBShareContext
 *    (whose list is only read) leave their code for DXBGetLastError, per
 *    thread.
 *
 * ------------------------------------------------------------------------
 * Names
 * ------------------------------------------------------------------------
 *  - A tree has a name (at most DXB_TREE_NAME_BYTES - 1 characters). Object
 *    names are backslash-separated, most significant component first. An
 *    absolute name is "\" + tree name + "\" + components, e.g.
 *    "\T1\ORG\SRV1"; "\T1" (or "\T1\") names the tree root itself.
 *  - A name that does not begin with a backslash is relative. It resolves
 *    against the value list's context (DXBCreateValueStruct's NameContext,
 *    DXBSetValueStructContext, inherited by DXBShareContext) or, when the
 *    list has no context, against the tree root: with the context
 *    "\T1\Logging Services", "Channels\File" is
 *    "\T1\Logging Services\Channels\File".
 *  - The object name "." is the list's context object itself (the tree root
 *    when the list has no context). It is accepted wherever an object name
 *    is, and as a value of a name-syntax attribute.
 *  - Components are not empty, hold no backslash and no control character
 *    (below 0x20, or 0x7F), and are not "." or ".."; a whole absolute name
 *    has at most DXB_NAME_BYTES - 1 characters. An absolute name whose first
 *    component is not this tree's name is refused (DXB_ERR_DIFFERENT_TREE).
 *  - Object, class and attribute names compare without regard to case
 *    (ASCII letters); every name keeps the letter case it was created with,
 *    and the library returns that stored form.
 *  - Every name the library returns (DXBReadDN, DXBRead of a name-syntax
 *    attribute, enumerations, DXBGetServerInfo, DXBGetObjectDetails) is
 *    absolute.
 *
 * ------------------------------------------------------------------------
 * Objects, attributes and values
 * ------------------------------------------------------------------------
 *  - Every object has one class and ordered multi-valued attributes. Values
 *    are NUL-terminated texts of at most DXB_VALUE_BYTES - 1 bytes; empty
 *    values are kept. Values come back in the order they were written, and a
 *    write replaces all values of the attribute (an empty list removes
 *    them).
 *  - An attribute has a syntax: text ('S', DXB_SYNTAX_TEXT) or directory
 *    name ('D', DXB_SYNTAX_NAME). A name-syntax attribute stores each value
 *    as an absolute name: DXBWrite, DXBWriteDN, DXBWriteTyped and
 *    DXBCreateObject resolve relative values against the list's context,
 *    and a value that is no valid name is refused (DXB_ERR_SYNTAX_VIOLATION).
 *    The object named need not exist. The attribute's definition decides how
 *    values are stored; which write call is used does not.
 *  - An object may hold the attributes of its class and of the class's
 *    superclasses: their naming, mandatory and optional attributes. A write
 *    of any other defined attribute is refused with DXB_ERR_ILLEGAL_ATTRIBUTE,
 *    of an undefined one with DXB_ERR_NO_SUCH_ATTRIBUTE. A write that would
 *    leave a mandatory attribute without values is refused with
 *    DXB_ERR_MISSING_MANDATORY; more than one value for a single-valued
 *    attribute with DXB_ERR_SINGLE_VALUED.
 *  - An object is created under an existing parent (DXB_ERR_NO_SUCH_PARENT)
 *    whose class may hold objects (DXB_ERR_ENTRY_NOT_CONTAINER) and which the
 *    new object's class may stand under (DXB_ERR_ILLEGAL_CONTAINMENT: the
 *    parent's class, or one of its superclasses, must be in the containment
 *    list of the new class or, when that list is empty, of its nearest
 *    superclass that has one; "Top" there admits any container). When the
 *    object is created without a value for its naming attribute, the last
 *    component of its name becomes that value.
 *  - A container that still holds objects is deleted only with its
 *    subordinates (DXB_ERR_ENTRY_NOT_LEAF otherwise).
 *
 * ------------------------------------------------------------------------
 * Schema
 * ------------------------------------------------------------------------
 * Every new tree holds the base schema: the classes "Top", "Tree Root"
 * (the root object), "Country", "Locality", "Organization",
 * "Organizational Unit", "User", "Group" and "ZCP Server" (the directory
 * server's own object), and the attributes "CN", "C", "L", "O", "OU",
 * "Description", "Revision", "Member" (name syntax), "Login Disabled",
 * "Private Key", "Public Key", "Login Intruder Address" and
 * "Login Intruder Attempts". The base schema cannot be undefined
 * (DXB_ERR_SCHEMA_NONREMOVABLE); its classes can gain optional attributes.
 * Schema calls need the administrator (see "Rights").
 *
 * ------------------------------------------------------------------------
 * Logins
 * ------------------------------------------------------------------------
 *  - DXBAuthenticate with a NULL object name and password gives a context
 *    that is not logged in. It may resolve names (DXBIsObject,
 *    DXBGetObjectDetails, DXBSetValueStructContext), read the tree and
 *    server names, check passwords (DXBVerifyPassword) and read the
 *    attributes defined as readable before login (DXBDefineAttribute's
 *    PublicRead); nothing else.
 *  - With an object name and its password the context acts as that object.
 *    Passwords are kept only as salted PBKDF2-HMAC-SHA256 hashes; the library
 *    never stores, prints or logs a password in clear. An object without a
 *    password cannot log in.
 *  - One context may be used from any number of threads at once, each with
 *    value lists of its own; a value list (and an enumeration) is used by one
 *    thread at a time. A context stays valid until DXBRelease; lists made on
 *    it keep its memory alive, but every directory call through them fails
 *    with DXB_ERR_INVALID_CONTEXT once the context has been released.
 *
 * ------------------------------------------------------------------------
 * Rights (enforced on every call)
 * ------------------------------------------------------------------------
 *  - The tree's administrator (named when the tree is created) may do
 *    everything, schema changes included; nobody else may change the schema.
 *  - A grant is made on an object for a trustee (an object that logs in) and
 *    applies to that object and to every object below it. A logged-in
 *    context's rights on an object are the union of the grants made for it
 *    on the object and on each of its ancestors. A new grant for the same
 *    object and trustee (and, for attribute rights, the same attribute or
 *    "all attributes") replaces the earlier one; all rights 0 removes it.
 *    Each rights argument counts as granted when it is non-zero.
 *  - Object rights, DXBGrantObjectRights (object, trustee, r1..r5):
 *      r1 Browse      list the objects below it (DXBEnumerateObjects,
 *                     DXBEnumerateObjectsEx).
 *      r2 Create      create objects below it (with their first values).
 *      r3 Delete      delete it (and, with subordinates, everything below).
 *      r4 Password    set its password (DXBChangePasswordEx).
 *      r5 Supervisor  every object and attribute right on it, and granting
 *                     rights on it to others.
 *  - Attribute rights, DXBGrantAttributeRights (object, attribute or NULL
 *    for all attributes, trustee, r1..r3):
 *      r1 Read        read its values.
 *      r2 Write       replace its values.
 *      r3 Supervisor  read and write, and granting rights on this attribute
 *                     (or, for NULL, on all attributes) to others.
 *  - Needing no right: DXBIsObject, DXBGetObjectDetails,
 *    DXBSetValueStructContext, DXBGetServerInfo, DXBVerifyPassword, reading
 *    an attribute defined as readable before login, and an object changing
 *    its own password with the right old password.
 *  - A refused call fails with DXB_ERR_NO_ACCESS.
 *  - The rights hold for every program that uses this library. The store
 *    file itself is created readable and writable by its owner only; its
 *    file permissions guard it against anything that opens it directly.
 *
 * ------------------------------------------------------------------------
 * Settings (environment variables, read by DXBInit)
 * ------------------------------------------------------------------------
 *  TAUDIT_DXB_STORE            the store file; default
 *                              /var/opt/brennick/taudit/directory.db.
 *                              dxbadmin create (or load) makes it; DXBInit
 *                              fails when it does not exist.
 *  TAUDIT_DXB_BUSY_TIMEOUT     milliseconds a call waits for another
 *                              process's write to finish before it fails
 *                              with DXB_ERR_BUSY; default 10000.
 *  TAUDIT_DXB_HASH_ITERATIONS  PBKDF2 iterations for passwords set from now
 *                              on (each stored hash keeps its own count);
 *                              default 600000, at least 1000.
 *  TAUDIT_DXB_FAIL             failure injection for tests: a comma list of
 *                              entries "Name" (every call fails),
 *                              "Name@N" (only the N-th call fails, counting
 *                              from 1 since the DXBInit that opened the
 *                              store) or "Name@N+" (the N-th and every
 *                              later call fails), where Name
 *                              is DXBInit, DXBAuthenticate or
 *                              DXBCreateValueStruct. An injected failure
 *                              reports DXB_ERR_SYSTEM_FAILURE. Unset in
 *                              production.
 *
 * The admin tool dxbadmin creates a tree, dumps the whole store as text and
 * loads such text; README.md ("Directory library") describes it.
 */
#ifndef TAUDIT_DXB_H
#define TAUDIT_DXB_H

#ifndef TAUDIT_EXPORT
#define TAUDIT_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types -------------------------------------------------------------- */

/* A directory context: one login (or none) on the tree. */
typedef struct DXBContextRec* DXBContext;

/* A value list bound to a context. The first three fields are public; the
 * rest belong to the library. Values[0 .. Count-1] are NUL-terminated texts
 * owned by the list; a caller may change their bytes in place (not their
 * length) but must not free or replace the pointers. Values may be NULL when
 * Count is 0. */
typedef struct DXBValueStruct {
  char** Values;
  unsigned Count;
  int LastError; /* 0 or the DXB_ERR_* code of the last call on this list */
  /* Private to the library: */
  DXBContext Context;
  unsigned Capacity;
  char* NameContext; /* absolute name relative names resolve against; NULL: root */
} DXBValueStruct;

/* An enumeration of a container's objects (DXBEnumerateObjectsEx). */
typedef struct DXBEnumStruct DXBEnumStruct;

/* ---- Constants ---------------------------------------------------------- */

#define DXB_API_VERSION 1

#define DXB_TREE_NAME_BYTES 64    /* a tree name and its NUL */
#define DXB_SERVER_NAME_BYTES 256 /* the server object's absolute name and NUL */
#define DXB_NAME_BYTES 1024       /* any absolute object name and its NUL */
#define DXB_CLASS_NAME_BYTES 1024 /* class-name buffers given to the library */
#define DXB_SCHEMA_NAME_BYTES 128 /* class and attribute names, object identifiers */
#define DXB_VALUE_BYTES 65536     /* one value and its NUL */
#define DXB_VERSION_TEXT_BYTES 64 /* DXBGetAPIVersion's text */
#define DXB_DEFAULT_STORE_PATH "/var/opt/brennick/taudit/directory.db" /* without TAUDIT_DXB_STORE */

/* Attribute syntax letters (DXBDefineAttribute, DXBCreateObject). */
#define DXB_SYNTAX_TEXT 'S'
#define DXB_SYNTAX_NAME 'D'

/* DXBWriteTyped syntax numbers: 1 (or 'D') names, anything else text. */
#define DXB_TYPED_TEXT 0
#define DXB_TYPED_NAME 1

/* Enumeration flags (DXBEnumerateObjects, DXBEnumerateObjectsEx). */
#define DXB_ENUM_SUBTREE 0x1u /* every object below the container, not only its children */

/* DXBGetObjectDetails flags. */
#define DXB_OBJECT_CONTAINER 0x1u        /* its class may hold objects */
#define DXB_OBJECT_HAS_SUBORDINATES 0x2u /* it holds objects now */

/* Error codes (LastError, DXBGetLastError). */
#define DXB_OK 0
#define DXB_ERR_FAILED (-1)                   /* unspecified failure */
#define DXB_ERR_NO_MEMORY (-106)              /* allocation failed */
#define DXB_ERR_NO_SUCH_ENTRY (-601)          /* no object of that name */
#define DXB_ERR_NO_SUCH_VALUE (-602)          /* the attribute holds no value */
#define DXB_ERR_NO_SUCH_ATTRIBUTE (-603)      /* no attribute of that name is defined */
#define DXB_ERR_NO_SUCH_CLASS (-604)          /* no class of that name is defined */
#define DXB_ERR_ENTRY_ALREADY_EXISTS (-606)   /* an object of that name exists */
#define DXB_ERR_ILLEGAL_ATTRIBUTE (-608)      /* the object's class does not allow it */
#define DXB_ERR_MISSING_MANDATORY (-609)      /* a mandatory attribute would have no value */
#define DXB_ERR_ILLEGAL_NAME (-610)           /* not a well-formed object name */
#define DXB_ERR_ILLEGAL_CONTAINMENT (-611)    /* the class may not stand under that parent */
#define DXB_ERR_SINGLE_VALUED (-612)          /* more than one value for a single-valued attribute */
#define DXB_ERR_SYNTAX_VIOLATION (-613)       /* a value that does not fit the attribute's syntax */
#define DXB_ERR_ATTRIBUTE_ALREADY_EXISTS (-615) /* an attribute of that name or identifier exists */
#define DXB_ERR_ENTRY_NOT_LEAF (-629)         /* the object still holds objects */
#define DXB_ERR_DIFFERENT_TREE (-630)         /* an absolute name of another tree */
#define DXB_ERR_SYSTEM_FAILURE (-632)         /* the store failed (or an injected failure) */
#define DXB_ERR_INVALID_REQUEST (-641)        /* a missing or malformed argument */
#define DXB_ERR_INVALID_ITERATION (-642)      /* an enumeration used with another list's context */
#define DXB_ERR_SCHEMA_NONREMOVABLE (-643)    /* base schema */
#define DXB_ERR_SCHEMA_IN_USE (-644)          /* objects or classes still use it */
#define DXB_ERR_CLASS_ALREADY_EXISTS (-645)   /* a class of that name or identifier exists */
#define DXB_ERR_INSUFFICIENT_BUFFER (-649)    /* a result does not fit the caller's buffer */
#define DXB_ERR_DUPLICATE_OPTIONAL (-653)     /* the class has that attribute already */
#define DXB_ERR_BUSY (-654)                   /* another process held the store past the busy timeout */
#define DXB_ERR_ENTRY_NOT_CONTAINER (-668)    /* the parent's class may not hold objects */
#define DXB_ERR_FAILED_AUTHENTICATION (-669)  /* wrong password, or the object cannot log in */
#define DXB_ERR_INVALID_CONTEXT (-670)        /* no open store (DXBInit), or a released context */
#define DXB_ERR_NO_SUCH_PARENT (-671)         /* the new object's parent does not exist */
#define DXB_ERR_NO_ACCESS (-672)              /* the context lacks the right */

/* ---- Library and logins ------------------------------------------------- */

/* Opens the store named by TAUDIT_DXB_STORE. Once at start; later calls
 * return 1 while the store is open. 0: failure (DXBGetLastError). */
TAUDIT_EXPORT int DXBInit(void);

/* Closes the store that DXBInit opened, so that a later DXBInit opens the
 * store TAUDIT_DXB_STORE names then (tests, tools). Contexts still open keep
 * working on the store they were made on. Returns 1. */
TAUDIT_EXPORT int DXBTerminate(void);

/* The calling thread's code of its last call made without a value list. */
TAUDIT_EXPORT int DXBGetLastError(void);

/* The interface version (DXB_API_VERSION). CallerVersion is the version the
 * caller was written for and is not examined; VersionText, when not NULL,
 * receives a text of at most DXB_VERSION_TEXT_BYTES bytes; Context may be
 * NULL. */
TAUDIT_EXPORT int DXBGetAPIVersion(int CallerVersion, char* VersionText, DXBContext Context);

/* The directory server's own object (absolute, ServerName of at least
 * DXB_SERVER_NAME_BYTES bytes, or NULL) and the tree name without any
 * backslash (TreeName of at least DXB_TREE_NAME_BYTES bytes). List may be
 * NULL. 0: failure. */
TAUDIT_EXPORT int DXBGetServerInfo(char* ServerName, char* TreeName, DXBValueStruct* List);

/* Logs in: a new context acting as ObjectName (absolute, or relative to the
 * tree root) when Password is its password; with both NULL, a context that
 * is not logged in. Application names the calling program ("TESSALD",
 * "TESSCFG", "CHVCVR"; NULL allowed) and grants nothing. NULL on failure
 * (DXB_ERR_FAILED_AUTHENTICATION, DXB_ERR_NO_SUCH_ENTRY, ...). */
TAUDIT_EXPORT DXBContext DXBAuthenticate(const char* Application, const char* ObjectName,
                                         const char* Password);

/* Ends a context. Lists made on it must still be destroyed. 0 for NULL. */
TAUDIT_EXPORT int DXBRelease(DXBContext Context);

/* ---- Value lists -------------------------------------------------------- */

/* A new empty list on Context (NULL allowed: such a list only holds values).
 * NameContext: the name relative names resolve against (absolute, or
 * relative to the root; it need not exist), or NULL for the tree root. NULL
 * on failure. */
TAUDIT_EXPORT DXBValueStruct* DXBCreateValueStruct(DXBContext Context, const char* NameContext);

/* A new empty list on List's context, with List's name context. NULL on
 * failure (DXBGetLastError). */
TAUDIT_EXPORT DXBValueStruct* DXBShareContext(const DXBValueStruct* List);

/* Sets the list's name context to the existing object Name (absolute, or
 * relative to the current context; "." keeps it; NULL or "" the tree root).
 * 0 (and the context unchanged) when the object does not exist. */
TAUDIT_EXPORT int DXBSetValueStructContext(const char* Name, DXBValueStruct* List);

/* Empties the list (frees its values). */
TAUDIT_EXPORT int DXBFreeValues(DXBValueStruct* List);

/* Frees the list and its values. 1 also for NULL. */
TAUDIT_EXPORT int DXBDestroyValueStruct(DXBValueStruct* List);

/* Appends a copy of Text. 0 for NULL text, a text of DXB_VALUE_BYTES or
 * more, or no memory. */
TAUDIT_EXPORT int DXBAddValue(const char* Text, DXBValueStruct* List);

/* ---- Reading and writing ------------------------------------------------ */

/* Empties the list, then fills it with the attribute's values in their
 * order. Returns their number: 0 when there are none or the read failed
 * (LastError DXB_ERR_NO_SUCH_VALUE for an attribute without values,
 * otherwise the failure). Right: Read, unless the attribute is readable
 * before login. DXBReadDN reads the same way; it is meant for name-syntax
 * attributes, whose values come back as absolute names either way. */
TAUDIT_EXPORT int DXBRead(const char* Object, const char* Attribute, DXBValueStruct* List);
TAUDIT_EXPORT int DXBReadDN(const char* Object, const char* Attribute, DXBValueStruct* List);

/* Replace every value of the attribute with the list's values (in order).
 * Right: Write. Name-syntax values resolve against the list's context.
 * DXBWriteDN states that the values are names; DXBWriteTyped takes the
 * caller's syntax number (DXB_TYPED_*); the attribute's definition decides
 * in all three. */
TAUDIT_EXPORT int DXBWrite(const char* Object, const char* Attribute, DXBValueStruct* List);
TAUDIT_EXPORT int DXBWriteDN(const char* Object, const char* Attribute, DXBValueStruct* List);
TAUDIT_EXPORT int DXBWriteTyped(const char* Object, const char* Attribute, int Syntax,
                                DXBValueStruct* List);

/* ---- Objects ------------------------------------------------------------ */

/* Non-zero when the object exists. */
TAUDIT_EXPORT int DXBIsObject(const char* Name, DXBValueStruct* List);

/* Non-zero when the object exists. ClassName (DXB_CLASS_NAME_BYTES bytes),
 * Flags (DXB_OBJECT_*) and FullName (DXB_NAME_BYTES bytes, the stored
 * absolute name) receive its details; each may be NULL. */
TAUDIT_EXPORT int DXBGetObjectDetails(const char* Name, char* ClassName, unsigned* Flags,
                                      char* FullName, DXBValueStruct* List);

/* Non-zero when Password is the object's password. */
TAUDIT_EXPORT int DXBVerifyPassword(const char* Name, const char* Password, DXBValueStruct* List);

/* Sets the object's password to NewPassword (not NULL; empty allowed).
 * OldPassword may be NULL for the administrator and holders of the Password
 * or Supervisor right; an object changing its own password gives the old
 * one. */
TAUDIT_EXPORT int DXBChangePasswordEx(const char* Object, const char* OldPassword,
                                      const char* NewPassword, DXBValueStruct* List);

/* Creates the object Name of class ClassName. AttributeNames holds one entry
 * per value, the attribute's syntax letter ('S' or 'D', any case) followed
 * by its name ("STAuditAppName"); Values holds the value texts in the same
 * order (several entries of one attribute give its values in order). Both
 * may be NULL or empty, and must have the same count. Right: Create on the
 * parent. */
TAUDIT_EXPORT int DXBCreateObject(const char* Name, const char* ClassName,
                                  const DXBValueStruct* AttributeNames,
                                  const DXBValueStruct* Values, DXBValueStruct* List);

/* Deletes the object; WithSubordinates non-zero deletes everything below it
 * too. The tree root, the server object and the administrator (and so the
 * objects above them) cannot be deleted (DXB_ERR_NO_ACCESS). Its values,
 * password and every grant on it or for it go with it. Right: Delete. */
TAUDIT_EXPORT int DXBDeleteObject(const char* Name, int WithSubordinates, DXBValueStruct* List);

/* ---- Enumeration -------------------------------------------------------- */

/* Empties the list, then fills it with the absolute names of the objects in
 * Container (with DXB_ENUM_SUBTREE: below it) whose class is ClassName or
 * derives from it (NULL: any class), in creation order. Returns their
 * number (0 for none or failure). Right: Browse on the container. */
TAUDIT_EXPORT int DXBEnumerateObjects(const char* Container, const char* ClassName,
                                      unsigned Flags, DXBValueStruct* List);

/* An enumeration for DXBEnumerateObjectsEx on List's context. */
TAUDIT_EXPORT DXBEnumStruct* DXBCreateEnumStruct(DXBValueStruct* List);

/* The next object's absolute name, NULL after the last (or on failure, with
 * List's LastError set). The first call takes a snapshot of the objects
 * DXBEnumerateObjects would give; a call with another container, class or
 * flags starts a new walk. ObjectClass, when not NULL, receives the
 * object's class name (DXB_CLASS_NAME_BYTES bytes). The returned text
 * belongs to the enumeration and stays valid until its next call or its
 * destruction. */
TAUDIT_EXPORT const char* DXBEnumerateObjectsEx(const char* Container, const char* ClassName,
                                                unsigned Flags, char* ObjectClass,
                                                DXBEnumStruct* Enumeration, DXBValueStruct* List);

/* Frees the enumeration. 1 also for NULL. */
TAUDIT_EXPORT int DXBDestroyEnumStruct(DXBEnumStruct* Enumeration, DXBValueStruct* List);

/* ---- Schema (administrator only) ---------------------------------------- */

/* Defines an attribute. ObjectID: dotted digits, or NULL/"" for none.
 * Syntax: 'S' text or 'D' name. SingleValued non-zero: at most one value.
 * Immediate non-zero: writes take effect at once (every write of this store
 * does; the flag is kept in the schema). PublicRead non-zero: readable
 * before login and by every context. A name or identifier in use:
 * DXB_ERR_ATTRIBUTE_ALREADY_EXISTS. */
TAUDIT_EXPORT int DXBDefineAttribute(const char* Name, const char* ObjectID, int Syntax,
                                     int SingleValued, int Immediate, int PublicRead,
                                     DXBValueStruct* List);

/* Defines a class. Container non-zero: its objects may hold objects.
 * SuperClasses: at most one name (empty or NULL: "Top"); Containment: the
 * classes its objects may stand under (empty: the superclass's);
 * Naming, Mandatory, Optional: attribute names (naming attributes are
 * allowed attributes; empty Naming: the superclass's). Each list may be
 * NULL. Every class and attribute named must exist (DXB_ERR_NO_SUCH_CLASS,
 * DXB_ERR_NO_SUCH_ATTRIBUTE). A name or identifier in use:
 * DXB_ERR_CLASS_ALREADY_EXISTS. */
TAUDIT_EXPORT int DXBDefineClass(const char* Name, const char* ObjectID, int Container,
                                 const DXBValueStruct* SuperClasses,
                                 const DXBValueStruct* Containment, const DXBValueStruct* Naming,
                                 const DXBValueStruct* Mandatory, const DXBValueStruct* Optional,
                                 DXBValueStruct* List);

/* Adds the attribute to the class as an optional attribute; when the class
 * itself already names it: DXB_ERR_DUPLICATE_OPTIONAL. */
TAUDIT_EXPORT int DXBAddAttribute(const char* Attribute, const char* ClassName,
                                  DXBValueStruct* List);

/* Removes a class. Refused while objects of it exist or another class names
 * it as superclass or in its containment (DXB_ERR_SCHEMA_IN_USE). */
TAUDIT_EXPORT int DXBUndefineClass(const char* Name, DXBValueStruct* List);

/* Removes an attribute (and its place in the classes that list it as
 * optional). Refused while an object holds a value of it or a class names it
 * as naming or mandatory attribute (DXB_ERR_SCHEMA_IN_USE). */
TAUDIT_EXPORT int DXBUndefineAttribute(const char* Name, DXBValueStruct* List);

/* ---- Rights ------------------------------------------------------------- */

/* Grants Trustee the object rights Browse, Create, Delete, Password and
 * Supervisor (each non-zero: granted) on Object and everything below it,
 * replacing Trustee's earlier object grant there. Needs the administrator or
 * Supervisor on Object. */
TAUDIT_EXPORT int DXBGrantObjectRights(const char* Object, const char* Trustee, int Browse,
                                       int Create, int Delete, int Password, int Supervisor,
                                       DXBValueStruct* List);

/* Grants Trustee the attribute rights Read, Write and Supervisor on
 * Attribute (NULL: all attributes) of Object and of everything below it,
 * replacing Trustee's earlier grant for that attribute there. Needs the
 * administrator, Supervisor on Object, or attribute Supervisor on it. */
TAUDIT_EXPORT int DXBGrantAttributeRights(const char* Object, const char* Attribute,
                                          const char* Trustee, int Read, int Write,
                                          int Supervisor, DXBValueStruct* List);

#ifdef __cplusplus
}
#endif

#endif /* TAUDIT_DXB_H */
