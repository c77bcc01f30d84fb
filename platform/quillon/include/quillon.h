// quillon.h - the interface of the directory-server host Quillon
// (libquillon.so) towards the modules it loads.
//
// Quillon stands in for the directory server that loads the instrumentation
// plug-in quilinst: it performs directory operations over the embedded
// directory store (libdxb), raises a host event for each of them, and delivers
// each event to the module handlers registered for its type. A module is a
// shared library with the entry points below; it calls back into the host
// through the HSX (server) and HCX (client context) calls.
//
// This header is the only place that declares the host's layouts: the event
// records, the read request and value record, the buffer sizes, error codes,
// verbs, modification types, connection-state bits and rights masks. The
// layouts are those of a 64-bit host (pointers are 8 bytes and aligned);
// every 32-bit word is little-endian. A module reads record words through
// HVXRecordWord and pointers through HVXRecordPointer, which never read past
// the record's size, instead of casting the record.
//
// Texts the host hands over are NUL-terminated UTF-16 (char16_t) unless a
// field says 8-bit. Entry and schema IDs are 32 bits; entry ID 0 is the server
// acting on its own behalf and has no name.
//
// Every call returns 0 for success or a negative host error code
// (QUIL_ERR_*); the codes that the directory library reports pass through
// unchanged, except that an attribute without values is always
// QUIL_ERR_NO_SUCH_VALUE.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "taudit/eventwire.h" // LoadLE32

#ifndef TAUDIT_EXPORT
#define TAUDIT_EXPORT __attribute__((visibility("default")))
#endif

// ---- Buffer sizes -----------------------------------------------------------

constexpr uint32_t HSX_NAME_UNITS = 256;         // entry and schema names with their NUL
constexpr uint32_t HCX_SERVER_NAME_UNITS = 257;  // HCXGetServerName's buffer
constexpr uint32_t HCX_READ_BUFFER_BYTES = 288;  // the buffer a module gives HCXReadToBuffer
constexpr uint32_t CONN_ADDRESS_BYTES = 50;      // ConnTblGetConnAddress's buffer
constexpr uint32_t HVX_EVENT_TYPE_COUNT = 246;   // host event types 0 to 245

// The smallest stack on which a module thread may make the HCX calls (the
// store below them runs on the caller's stack; a context's set-up, both
// reads and a name lookup take about 16 KiB, also in the sanitizer builds).
constexpr size_t HCX_MIN_THREAD_STACK_BYTES = 65536;

// ---- Error codes --------------------------------------------------------------

constexpr int QUIL_OK = 0;
constexpr int QUIL_ERR_NO_MEMORY = -106;
constexpr int QUIL_ERR_NO_SUCH_ENTRY = -601;         // no entry of that name or ID
constexpr int QUIL_ERR_NO_SUCH_VALUE = -603;         // the attribute has no value (or is undefined)
constexpr int QUIL_ERR_NO_SUCH_SCHEMA = -604;        // no attribute or class of that ID
constexpr int QUIL_ERR_INVALID_REQUEST = -641;       // a missing or malformed argument
constexpr int QUIL_ERR_INSUFFICIENT_BUFFER = -649;   // a name or result does not fit the buffer
constexpr int QUIL_ERR_FAILED_AUTHENTICATION = -669; // wrong password
constexpr int QUIL_ERR_INVALID_CONTEXT = -670;       // no such client context
constexpr int QUIL_ERR_NO_ACCESS = -672;             // the store refused the right
constexpr int QUIL_ERR_NOT_LOGGED_IN = -701;         // a context read before HSXLoginAsServer
constexpr int QUIL_ERR_NOT_REGISTERED = -702;        // HSXUnRegisterForEvent of nothing registered
constexpr int QUIL_ERR_ALREADY_REGISTERED = -703;    // the same (priority, type, handler) twice
constexpr int QUIL_ERR_UNSUPPORTED_NAME_FORM = -704; // a name flag other than HSX_NAME_DOTTED
constexpr int QUIL_ERR_NO_SUCH_CONNECTION = -705;    // ConnTblGetConnAddress of an unknown number
constexpr int QUIL_ERR_LOGIN_LOCKOUT = -706;         // the account is locked by the intruder limit
constexpr int QUIL_ERR_LOGIN_DISABLED = -707;        // the account's "Login Disabled" is true
constexpr int QUIL_ERR_HOST_STOPPING = -708;         // the host is stopping: no new registration
constexpr int QUIL_ERR_INVALID_EVENT_TYPE = -709;    // an event type outside 0 to 245

// ---- Call arguments ------------------------------------------------------------

// Delivery priorities of HSXRegisterForEvent.
constexpr int HSX_PRIORITY_INLINE = 0;  // the handler runs in the operation's thread
constexpr int HSX_PRIORITY_QUEUED = 1;  // the record is queued to the delivery threads

constexpr uint32_t HSX_NAME_DOTTED = 0x40;       // HSXGetLocalEntryName: alice.Users.ORG
constexpr uint32_t HCX_RESOLVE_DOTTED = 0x42;    // HCXResolveName: a dotted name
constexpr uint32_t HCX_CONTEXT_FLAGS = 0x84;     // HCXSetContextFlags as modules set them
constexpr uint32_t HCX_INFO_VALUES = 1;          // read request info type: attribute values
constexpr uint32_t HCX_READ_UTF8 = 0x200;        // HCXReadToCB: value texts as 8-bit UTF-8

// Module state flags of HVX_CHANGE_MODULE_STATE (ModuleStateRecord::Flags).
constexpr uint32_t HVX_MODULE_STATE_LOADED = 0x0200;
constexpr uint32_t HVX_MODULE_STATE_UNLOADED = 0x0400;
constexpr uint32_t HVX_MODULE_STATE_RUNNING = 0x0001;  // the module's start-up returned 0

// Verbs: the host's request number of the operation that raised an event.
constexpr uint32_t HVX_VERB_READ = 1;
constexpr uint32_t HVX_VERB_COMPARE = 2;
constexpr uint32_t HVX_VERB_LIST = 3;
constexpr uint32_t HVX_VERB_SEARCH = 4;
constexpr uint32_t HVX_VERB_ADD_ENTRY = 5;
constexpr uint32_t HVX_VERB_REMOVE_ENTRY = 6;
constexpr uint32_t HVX_VERB_MODIFY_ENTRY = 7;
constexpr uint32_t HVX_VERB_MODIFY_RDN = 8;
constexpr uint32_t HVX_VERB_MOVE_ENTRY = 9;
constexpr uint32_t HVX_VERB_DEFINE_ATTRIBUTE = 10;
constexpr uint32_t HVX_VERB_REMOVE_ATTRIBUTE = 11;
constexpr uint32_t HVX_VERB_DEFINE_CLASS = 12;
constexpr uint32_t HVX_VERB_REMOVE_CLASS = 13;
constexpr uint32_t HVX_VERB_CHANGE_PASSWORD = 14;
constexpr uint32_t HVX_VERB_VERIFY_PASSWORD = 15;
constexpr uint32_t HVX_VERB_LOGIN = 16;
constexpr uint32_t HVX_VERB_LOGOUT = 17;
constexpr uint32_t HVX_VERB_GRANT = 18;
constexpr uint32_t HVX_VERB_READ_DETAILS = 19;
constexpr uint32_t HVX_VERB_UNLOCK = 20;
constexpr uint32_t HVX_VERB_EVENT = 21;           // a record raised as given by a script
constexpr uint32_t HVX_VERB_REPLICA_SYNC = 35;    // the three verbs of replication
constexpr uint32_t HVX_VERB_REPLICATED = 36;      // an operation replayed from another replica
constexpr uint32_t HVX_VERB_REPLICA_SEND = 37;

// Modification types of a ModifyListItem.
constexpr uint32_t HVX_MOD_ADD_VALUE = 0;         // the item's value is added
constexpr uint32_t HVX_MOD_REMOVE_ATTRIBUTE = 1;  // every value goes (no value bytes)
constexpr uint32_t HVX_MOD_DELETE_VALUE = 2;      // the item's value is removed
constexpr uint32_t HVX_MOD_REPLACE_VALUE = 3;
constexpr uint32_t HVX_MOD_ADD_IF_ABSENT = 4;
constexpr uint32_t HVX_MOD_DELETE_IF_PRESENT = 5;
constexpr uint32_t HVX_MOD_CLEAR_ATTRIBUTE = 6;   // no value bytes
constexpr uint32_t HVX_MOD_CLEAR_ENTRY = 7;       // no value bytes

// Connection-state bits of ConnStateRecord (OldState, NewState).
constexpr uint32_t HVX_CONN_CONNECTED = 0x1;      // the connection exists
constexpr uint32_t HVX_CONN_LOGGED_OUT = 0x2;     // no account is logged in on it
constexpr uint32_t HVX_CONN_AUTHENTICATED = 0x4;  // an account is logged in on it

// Attribute syntax numbers of ValueEventRecord::Syntax and the value forms.
constexpr uint32_t HVX_SYNTAX_DIST_NAME = 1;      // entry ID at 0
constexpr uint32_t HVX_SYNTAX_CE_STRING = 2;
constexpr uint32_t HVX_SYNTAX_CI_STRING = 3;      // the store's text values
constexpr uint32_t HVX_SYNTAX_CI_LIST = 6;
constexpr uint32_t HVX_SYNTAX_BOOLEAN = 7;        // a word 1 or 0
constexpr uint32_t HVX_SYNTAX_INTEGER = 8;
constexpr uint32_t HVX_SYNTAX_NET_ADDRESS = 12;
constexpr uint32_t HVX_SYNTAX_PATH = 15;
constexpr uint32_t HVX_SYNTAX_OBJECT_ACL = 17;    // trustee ID, attribute ID, rights
constexpr uint32_t HVX_SYNTAX_TIMESTAMP = 19;
constexpr uint32_t HVX_SYNTAX_CLASS_NAME = 20;
constexpr uint32_t HVX_SYNTAX_COUNTER = 22;
constexpr uint32_t HVX_SYNTAX_TIME = 24;          // seconds since 1970
constexpr uint32_t HVX_SYNTAX_INTERVAL = 27;

// Network address types (NetAddressRecord, ConnTblGetConnAddress).
constexpr uint32_t HVX_ADDRESS_ZQT = 0;
constexpr uint32_t HVX_ADDRESS_IP = 1;
constexpr uint32_t HVX_ADDRESS_UDP = 8;
constexpr uint32_t HVX_ADDRESS_TCP = 9;           // two port bytes (network order), four IPv4 bytes

// Pseudo attribute IDs of an ACL value.
constexpr uint32_t HVX_ACL_PUBLIC = 0xFF000001;
constexpr uint32_t HVX_ACL_ENTRY_RIGHTS = 0xFF000005;          // object rights
constexpr uint32_t HVX_ACL_ALL_ATTRIBUTES_RIGHTS = 0xFF000007; // rights on all attributes

// Rights masks of an ACL value. The store's rights map onto them so:
//   object rights:    Browse -> ENTRY_BROWSE, Create -> ENTRY_ADD,
//                     Delete -> ENTRY_DELETE | ENTRY_RENAME (a rename needs
//                     Delete), Password -> ENTRY_PASSWORD,
//                     Supervisor -> ENTRY_SUPERVISOR;
//   attribute rights: Read -> ATTR_COMPARE | ATTR_READ, Write -> ATTR_WRITE,
//                     Supervisor -> ATTR_SUPERVISOR.
constexpr uint32_t HVX_ENTRY_BROWSE = 0x01;
constexpr uint32_t HVX_ENTRY_ADD = 0x02;
constexpr uint32_t HVX_ENTRY_DELETE = 0x04;
constexpr uint32_t HVX_ENTRY_RENAME = 0x08;
constexpr uint32_t HVX_ENTRY_SUPERVISOR = 0x10;
constexpr uint32_t HVX_ENTRY_PASSWORD = 0x20;     // the host's own bit; it has no label
constexpr uint32_t HVX_ENTRY_INHERIT_CTL = 0x40;
constexpr uint32_t HVX_ATTR_COMPARE = 0x01;
constexpr uint32_t HVX_ATTR_READ = 0x02;
constexpr uint32_t HVX_ATTR_WRITE = 0x04;
constexpr uint32_t HVX_ATTR_SELF = 0x08;
constexpr uint32_t HVX_ATTR_SUPERVISOR = 0x20;
constexpr uint32_t HVX_ATTR_INHERIT_CTL = 0x40;

// ---- Host event types -----------------------------------------------------------
constexpr uint32_t HVX_INVALID = 0;
constexpr uint32_t HVX_CREATE_ENTRY = 1;
constexpr uint32_t HVX_DELETE_ENTRY = 2;
constexpr uint32_t HVX_RENAME_ENTRY = 3;
constexpr uint32_t HVX_MOVE_SOURCE_ENTRY = 4;
constexpr uint32_t HVX_ADD_VALUE = 5;
constexpr uint32_t HVX_DELETE_VALUE = 6;
constexpr uint32_t HVX_CLOSE_STREAM = 7;
constexpr uint32_t HVX_DELETE_ATTRIBUTE = 8;
constexpr uint32_t HVX_SET_BINDERY_CONTEXT = 9;
constexpr uint32_t HVX_CREATE_BINDERY_OBJECT = 10;
constexpr uint32_t HVX_DELETE_BINDERY_OBJECT = 11;
constexpr uint32_t HVX_CHECK_SEV = 12;
constexpr uint32_t HVX_UPDATE_SEV = 13;
constexpr uint32_t HVX_MOVE_DEST_ENTRY = 14;
constexpr uint32_t HVX_DELETE_UNUSED_EXTREF = 15;
constexpr uint32_t HVX_OBSOLETE_HVX_TRACE = 16;
constexpr uint32_t HVX_REMOTE_SERVER_DOWN = 17;
constexpr uint32_t HVX_ZCP_RETRY_EXPENDED = 18;
constexpr uint32_t HVX_REMOTE_CONN_CLEARED = 19;
constexpr uint32_t HVX_PARTITION_OPERATION_EVENT = 20;
constexpr uint32_t HVX_CHANGE_MODULE_STATE = 21;
constexpr uint32_t HVX_RESERVED_2 = 22;
constexpr uint32_t HVX_RESERVED_3 = 23;
constexpr uint32_t HVX_RESERVED_4 = 24;
constexpr uint32_t HVX_RESERVED_5 = 25;
constexpr uint32_t HVX_DB_AUTHEN = 26;
constexpr uint32_t HVX_DB_BACKLINK = 27;
constexpr uint32_t HVX_DB_BUFFERS = 28;
constexpr uint32_t HVX_DB_COLL = 29;
constexpr uint32_t HVX_DB_DSAGENT = 30;
constexpr uint32_t HVX_DB_EMU = 31;
constexpr uint32_t HVX_DB_FRAGGER = 32;
constexpr uint32_t HVX_DB_INIT = 33;
constexpr uint32_t HVX_DB_INSPECTOR = 34;
constexpr uint32_t HVX_DB_JANITOR = 35;
constexpr uint32_t HVX_DB_LIMBER = 36;
constexpr uint32_t HVX_DB_LOCKING = 37;
constexpr uint32_t HVX_DB_MOVE = 38;
constexpr uint32_t HVX_DB_MIN = 39;
constexpr uint32_t HVX_DB_MISC = 40;
constexpr uint32_t HVX_DB_PART = 41;
constexpr uint32_t HVX_DB_RECMAN = 42;
constexpr uint32_t HVX_DB_OBSOLETEREPAIR = 43;
constexpr uint32_t HVX_DB_RESNAME = 44;
constexpr uint32_t HVX_DB_RKB = 45;
constexpr uint32_t HVX_DB_SCHEMA = 46;
constexpr uint32_t HVX_DB_SKULKER = 47;
constexpr uint32_t HVX_DB_STREAMS = 48;
constexpr uint32_t HVX_DB_SYNC_IN = 49;
constexpr uint32_t HVX_DB_THREADS = 50;
constexpr uint32_t HVX_DB_TIMEVECTOR = 51;
constexpr uint32_t HVX_DB_VCLIENT = 52;
constexpr uint32_t HVX_AGENT_OPEN_LOCAL = 53;
constexpr uint32_t HVX_AGENT_CLOSE_LOCAL = 54;
constexpr uint32_t HVX_DS_ERR_VIA_BINDERY = 55;
constexpr uint32_t HVX_DSA_BAD_VERB = 56;
constexpr uint32_t HVX_DSA_REQUEST_START = 57;
constexpr uint32_t HVX_DSA_REQUEST_END = 58;
constexpr uint32_t HVX_MOVE_SUBTREE = 59;
constexpr uint32_t HVX_NO_REPLICA_PTR = 60;
constexpr uint32_t HVX_SYNC_IN_END = 61;
constexpr uint32_t HVX_BKLINK_SEV = 62;
constexpr uint32_t HVX_BKLINK_OPERATOR = 63;
constexpr uint32_t HVX_DELETE_SUBTREE = 64;
constexpr uint32_t HVX_SET_NEW_MASTER = 65;
constexpr uint32_t HVX_PART_STATE_CHG_REQ = 66;
constexpr uint32_t HVX_REFERRAL = 67;
constexpr uint32_t HVX_UPDATE_CLASS_DEF = 68;
constexpr uint32_t HVX_UPDATE_ATTR_DEF = 69;
constexpr uint32_t HVX_LOST_ENTRY = 70;
constexpr uint32_t HVX_PURGE_ENTRY_FAIL = 71;
constexpr uint32_t HVX_PURGE_START = 72;
constexpr uint32_t HVX_PURGE_END = 73;
constexpr uint32_t HVX_FLAT_CLEANER_END = 74;
constexpr uint32_t HVX_ONE_REPLICA = 75;
constexpr uint32_t HVX_LIMBER_DONE = 76;
constexpr uint32_t HVX_SPLIT_DONE = 77;
constexpr uint32_t HVX_SYNC_SVR_OUT_START = 78;
constexpr uint32_t HVX_SYNC_SVR_OUT_END = 79;
constexpr uint32_t HVX_SYNC_PART_START = 80;
constexpr uint32_t HVX_SYNC_PART_END = 81;
constexpr uint32_t HVX_MOVE_TREE_START = 82;
constexpr uint32_t HVX_MOVE_TREE_END = 83;
constexpr uint32_t HVX_RECERT_PUB_KEY = 84;
constexpr uint32_t HVX_GEN_CA_KEYS = 85;
constexpr uint32_t HVX_JOIN_DONE = 86;
constexpr uint32_t HVX_PARTITION_LOCKED = 87;
constexpr uint32_t HVX_PARTITION_UNLOCKED = 88;
constexpr uint32_t HVX_SCHEMA_SYNC = 89;
constexpr uint32_t HVX_NAME_COLLISION = 90;
constexpr uint32_t HVX_PVX_LOADED = 91;
constexpr uint32_t HVX_PARTITION_EVENT = 92;
constexpr uint32_t HVX_SKULKER_EVENT = 93;
constexpr uint32_t HVX_LUMBER_DONE = 94;
constexpr uint32_t HVX_BACKLINK_PROC_DONE = 95;
constexpr uint32_t HVX_SERVER_RENAME = 96;
constexpr uint32_t HVX_SYNTHETIC_TIME = 97;
constexpr uint32_t HVX_SERVER_ADDRESS_CHANGE = 98;
constexpr uint32_t HVX_DSA_READ = 99;
constexpr uint32_t HVX_LOGIN = 100;
constexpr uint32_t HVX_CHGPASS = 101;
constexpr uint32_t HVX_LOGOUT = 102;
constexpr uint32_t HVX_ADD_REPLICA = 103;
constexpr uint32_t HVX_REMOVE_REPLICA = 104;
constexpr uint32_t HVX_SPLIT_PARTITION = 105;
constexpr uint32_t HVX_JOIN_PARTITIONS = 106;
constexpr uint32_t HVX_CHANGE_REPLICA_TYPE = 107;
constexpr uint32_t HVX_REMOVE_ENTRY = 108;
constexpr uint32_t HVX_ABORT_PARTITION_OP = 109;
constexpr uint32_t HVX_RECV_REPLICA_UPDATES = 110;
constexpr uint32_t HVX_REPAIR_TIME_STAMPS = 111;
constexpr uint32_t HVX_SEND_REPLICA_UPDATES = 112;
constexpr uint32_t HVX_VERIFY_PASS = 113;
constexpr uint32_t HVX_BACKUP_ENTRY = 114;
constexpr uint32_t HVX_RESTORE_ENTRY = 115;
constexpr uint32_t HVX_DEFINE_ATTR_DEF = 116;
constexpr uint32_t HVX_REMOVE_ATTR_DEF = 117;
constexpr uint32_t HVX_REMOVE_CLASS_DEF = 118;
constexpr uint32_t HVX_DEFINE_CLASS_DEF = 119;
constexpr uint32_t HVX_MODIFY_CLASS_DEF = 120;
constexpr uint32_t HVX_RESET_DS_COUNTERS = 121;
constexpr uint32_t HVX_REMOVE_ENTRY_DIR = 122;
constexpr uint32_t HVX_COMPARE_ATTR_VALUE = 123;
constexpr uint32_t HVX_STREAM = 124;
constexpr uint32_t HVX_LIST_SUBORDINATES = 125;
constexpr uint32_t HVX_LIST_CONT_CLASSES = 126;
constexpr uint32_t HVX_INSPECT_ENTRY = 127;
constexpr uint32_t HVX_RESEND_ENTRY = 128;
constexpr uint32_t HVX_MUTATE_ENTRY = 129;
constexpr uint32_t HVX_MERGE_ENTRIES = 130;
constexpr uint32_t HVX_MERGE_TREE = 131;
constexpr uint32_t HVX_CREATE_SUBREF = 132;
constexpr uint32_t HVX_LIST_PARTITIONS = 133;
constexpr uint32_t HVX_READ_ATTR = 134;
constexpr uint32_t HVX_READ_REFERENCES = 135;
constexpr uint32_t HVX_UPDATE_REPLICA = 136;
constexpr uint32_t HVX_START_UPDATE_REPLICA = 137;
constexpr uint32_t HVX_END_UPDATE_REPLICA = 138;
constexpr uint32_t HVX_SYNC_PARTITION = 139;
constexpr uint32_t HVX_SYNC_SCHEMA = 140;
constexpr uint32_t HVX_CREATE_BACKLINK = 141;
constexpr uint32_t HVX_CHECK_CONSOLE_OPERATOR = 142;
constexpr uint32_t HVX_CHANGE_TREE_NAME = 143;
constexpr uint32_t HVX_START_JOIN = 144;
constexpr uint32_t HVX_ABORT_JOIN = 145;
constexpr uint32_t HVX_UPDATE_SCHEMA = 146;
constexpr uint32_t HVX_START_UPDATE_SCHEMA = 147;
constexpr uint32_t HVX_END_UPDATE_SCHEMA = 148;
constexpr uint32_t HVX_MOVE_TREE = 149;
constexpr uint32_t HVX_RELOAD_DS = 150;
constexpr uint32_t HVX_ADD_PROPERTY = 151;
constexpr uint32_t HVX_DELETE_PROPERTY = 152;
constexpr uint32_t HVX_ADD_MEMBER = 153;
constexpr uint32_t HVX_DELETE_MEMBER = 154;
constexpr uint32_t HVX_CHANGE_PROP_SECURITY = 155;
constexpr uint32_t HVX_CHANGE_OBJ_SECURITY = 156;
constexpr uint32_t HVX_READ_OBJ_INFO = 157;
constexpr uint32_t HVX_CONNECT_TO_ADDRESS = 158;
constexpr uint32_t HVX_SEARCH = 159;
constexpr uint32_t HVX_PARTITION_STATE_CHG = 160;
constexpr uint32_t HVX_REMOVE_BACKLINK = 161;
constexpr uint32_t HVX_LOW_LEVEL_JOIN = 162;
constexpr uint32_t HVX_CREATE_NAMEBASE = 163;
constexpr uint32_t HVX_CHANGE_SECURITY_EQUALS = 164;
constexpr uint32_t HVX_DB_OBSOLETEGUID = 165;
constexpr uint32_t HVX_DB_ZCPENG = 166;
constexpr uint32_t HVX_CRC_FAILURE = 167;
constexpr uint32_t HVX_ADD_ENTRY = 168;
constexpr uint32_t HVX_MODIFY_ENTRY = 169;
constexpr uint32_t HVX_DB_OBSOLETEFORWARDLINK = 170;
constexpr uint32_t HVX_OPEN_BINDERY = 171;
constexpr uint32_t HVX_CLOSE_BINDERY = 172;
constexpr uint32_t HVX_CHANGE_CONN_STATE = 173;
constexpr uint32_t HVX_NEW_SCHEMA_EPOCH = 174;
constexpr uint32_t HVX_DB_AUDIT = 175;
constexpr uint32_t HVX_DB_AUDIT_ZCP = 176;
constexpr uint32_t HVX_DB_AUDIT_SKULK = 177;
constexpr uint32_t HVX_MODIFY_RDN = 178;
constexpr uint32_t HVX_DB_LDAP = 179;
constexpr uint32_t HVX_ORPHAN_PARTITION = 180;
constexpr uint32_t HVX_ENTRYID_SWAP = 181;
constexpr uint32_t HVX_INSIDE_ZCP_REQUEST = 182;
constexpr uint32_t HVX_DB_LOST_ENTRY = 183;
constexpr uint32_t HVX_DB_CHANGE_CACHE = 184;
constexpr uint32_t HVX_LOW_LEVEL_SPLIT = 185;
constexpr uint32_t HVX_DB_PURGE = 186;
constexpr uint32_t HVX_END_NAMEBASE_TRANSACTION = 187;
constexpr uint32_t HVX_ALLOW_LOGIN = 188;
constexpr uint32_t HVX_DB_CLIENT_BUFFERS = 189;
constexpr uint32_t HVX_DB_KELDOR = 190;
constexpr uint32_t HVX_QZR_QDS_BACKLINKS = 191;
constexpr uint32_t HVX_QZR_QDS_SCHEMA_SYNC = 192;
constexpr uint32_t HVX_QZR_QDS_LIMBER = 193;
constexpr uint32_t HVX_QZR_QDS_LOGIN_RESTRICTIONS = 194;
constexpr uint32_t HVX_QZR_QDS_JANITOR = 195;
constexpr uint32_t HVX_QZR_QDS_OPEN_CONNECTION = 196;
constexpr uint32_t HVX_LOCAL_REPLICA_CHANGE = 197;
constexpr uint32_t HVX_DB_DRL = 198;
constexpr uint32_t HVX_MOVE_ENTRY_SOURCE = 199;
constexpr uint32_t HVX_MOVE_ENTRY_DEST = 200;
constexpr uint32_t HVX_NOTIFY_REF_CHANGE = 201;
constexpr uint32_t HVX_DB_ALLOC = 202;
constexpr uint32_t HVX_CONSOLE_OPERATION = 203;
constexpr uint32_t HVX_DB_SERVER_PACKET = 204;
constexpr uint32_t HVX_START_DIB_CHECK = 205;
constexpr uint32_t HVX_END_DIB_CHECK = 206;
constexpr uint32_t HVX_DB_OBIT = 207;
constexpr uint32_t HVX_REPLICA_IN_TRANSITION = 208;
constexpr uint32_t HVX_DB_SYNC_DETAIL = 209;
constexpr uint32_t HVX_DB_CONN_TRACE = 210;
constexpr uint32_t HVX_CHANGE_CONFIG_PARM = 211;
constexpr uint32_t HVX_COMPUTE_CONN_SEV_INLINE = 212;
constexpr uint32_t HVX_BEGIN_NAMEBASE_TRANSACTION = 213;
constexpr uint32_t HVX_DB_SYNCBRIDGE = 214;
constexpr uint32_t HVX_VR_DRIVER_STATE_CHANGE = 215;
constexpr uint32_t HVX_REQ_UPDATE_SERVER_STATUS = 216;
constexpr uint32_t HVX_DB_SYNCBRIDGE_DRIVERS = 217;
constexpr uint32_t HVX_DB_QDSMON = 218;
constexpr uint32_t HVX_CHANGE_SERVER_ADDRS = 219;
constexpr uint32_t HVX_DB_DNS = 220;
constexpr uint32_t HVX_DB_REPAIR = 221;
constexpr uint32_t HVX_DB_REPAIR_DEBUG = 222;
constexpr uint32_t HVX_REPAIR_PROGRESS = 223;
constexpr uint32_t HVX_ITERATOR = 224;
constexpr uint32_t HVX_DB_SCHEMA_DETAIL = 225;
constexpr uint32_t HVX_LOW_LEVEL_JOIN_BEGIN = 226;
constexpr uint32_t HVX_DB_IN_SYNC_DETAIL = 227;
constexpr uint32_t HVX_PRE_DELETE_ENTRY = 228;
constexpr uint32_t HVX_DB_SSL = 229;
constexpr uint32_t HVX_DB_PKI = 230;
constexpr uint32_t HVX_DB_HTTPSTK = 231;
constexpr uint32_t HVX_DB_LDAPSTK = 232;
constexpr uint32_t HVX_DB_KRYXEXT = 233;
constexpr uint32_t HVX_DB_KEPTRA = 234;
constexpr uint32_t HVX_DB_VAMS = 235;
constexpr uint32_t HVX_DB_BACKLINK_DETAIL = 236;
constexpr uint32_t HVX_DB_DRL_DETAIL = 237;
constexpr uint32_t HVX_DB_OBJECT_PRODUCER = 238;
constexpr uint32_t HVX_DB_SEARCH = 239;
constexpr uint32_t HVX_DB_SEARCH_DETAIL = 240;
constexpr uint32_t HVX_STATUS_LOG = 241;
constexpr uint32_t HVX_DB_ZPKI_API = 242;
constexpr uint32_t HVX_REPLICA_PTR_CHG = 243;
constexpr uint32_t HVX_CLONE = 244;
constexpr uint32_t HVX_CLONE_STATUS = 245;

// ---- Event records ----------------------------------------------------------------
//
// The record a handler gets lives for the duration of the call (queued
// delivery hands over a copy of the record and of everything its pointers
// reach). EventHandler's `size` is the record's length in bytes, without the
// data its pointers reach.

// HVX_CREATE_ENTRY, HVX_DELETE_ENTRY, HVX_DELETE_UNUSED_EXTREF.
struct EntryEventRecord {
  uint32_t Perpetrator;  // entry ID of the entry that acted; 0: the server
  uint32_t Verb;
  uint32_t EntryID;
  uint32_t ParentID;
  uint32_t ClassID;      // schema ID of the entry's class
};
static_assert(offsetof(EntryEventRecord, Perpetrator) == 0);
static_assert(offsetof(EntryEventRecord, Verb) == 4);
static_assert(offsetof(EntryEventRecord, EntryID) == 8);
static_assert(offsetof(EntryEventRecord, ParentID) == 12);
static_assert(offsetof(EntryEventRecord, ClassID) == 16);
static_assert(sizeof(EntryEventRecord) == 20);

// HVX_RENAME_ENTRY, HVX_MOVE_SOURCE_ENTRY, HVX_MOVE_DEST_ENTRY. The DNs are
// typed dotted names ending in the tree (CN=alice.OU=Users.O=ORG.T=T1).
struct EntryMoveRecord {
  uint32_t Perpetrator;
  uint32_t Verb;
  uint32_t EntryID;
  uint32_t ParentID;     // the new parent
  uint32_t Reserved[4];
  const char16_t* DN;        // the old name (the new one for HVX_MOVE_DEST_ENTRY)
  const char16_t* SecondDN;  // the new name (NULL for HVX_MOVE_DEST_ENTRY)
};
static_assert(offsetof(EntryMoveRecord, Perpetrator) == 0);
static_assert(offsetof(EntryMoveRecord, Verb) == 4);
static_assert(offsetof(EntryMoveRecord, EntryID) == 8);
static_assert(offsetof(EntryMoveRecord, ParentID) == 12);
static_assert(offsetof(EntryMoveRecord, Reserved) == 16);
static_assert(offsetof(EntryMoveRecord, DN) == 32);
static_assert(offsetof(EntryMoveRecord, SecondDN) == 40);
static_assert(sizeof(EntryMoveRecord) == 48);

// HVX_ADD_VALUE, HVX_DELETE_VALUE, HVX_CLOSE_STREAM, HVX_DELETE_ATTRIBUTE: the
// value's ValueSize bytes follow the fixed part (VALUE_EVENT_VALUE_OFFSET).
struct ValueEventRecord {
  uint32_t Perpetrator;
  uint32_t Verb;
  uint32_t EntryID;
  uint32_t AttributeID;  // schema ID of the attribute
  uint32_t Syntax;       // HVX_SYNTAX_*
  uint32_t Flags;
  uint32_t Seconds;      // time stamp of the change
  uint32_t ReplicaEvent; // replica number (low 16 bits), event number (high 16 bits)
  uint32_t ValueSize;
};
constexpr size_t VALUE_EVENT_VALUE_OFFSET = 36;
static_assert(offsetof(ValueEventRecord, Perpetrator) == 0);
static_assert(offsetof(ValueEventRecord, Verb) == 4);
static_assert(offsetof(ValueEventRecord, EntryID) == 8);
static_assert(offsetof(ValueEventRecord, AttributeID) == 12);
static_assert(offsetof(ValueEventRecord, Syntax) == 16);
static_assert(offsetof(ValueEventRecord, Flags) == 20);
static_assert(offsetof(ValueEventRecord, Seconds) == 24);
static_assert(offsetof(ValueEventRecord, ReplicaEvent) == 28);
static_assert(offsetof(ValueEventRecord, ValueSize) == 32);
static_assert(sizeof(ValueEventRecord) == VALUE_EVENT_VALUE_OFFSET);

// HVX_CREATE_BINDERY_OBJECT, HVX_DELETE_BINDERY_OBJECT.
constexpr size_t BINDERY_NAME_BYTES = 48;
struct BinderyObjectRecord {
  uint32_t Perpetrator;
  uint32_t Verb;
  uint32_t ObjectID;     // sent as value1
  uint32_t ObjectType;
  uint32_t Reserved;
  char Name[BINDERY_NAME_BYTES];  // 8-bit, NUL-terminated
};
static_assert(offsetof(BinderyObjectRecord, Perpetrator) == 0);
static_assert(offsetof(BinderyObjectRecord, Verb) == 4);
static_assert(offsetof(BinderyObjectRecord, ObjectID) == 8);
static_assert(offsetof(BinderyObjectRecord, ObjectType) == 12);
static_assert(offsetof(BinderyObjectRecord, Reserved) == 16);
static_assert(offsetof(BinderyObjectRecord, Name) == 20);
static_assert(sizeof(BinderyObjectRecord) == 68);

// HVX_REMOTE_SERVER_DOWN, HVX_ZCP_RETRY_EXPENDED, HVX_REMOTE_CONN_CLEARED, and
// the network-address value form (HVX_SYNTAX_NET_ADDRESS).
struct NetAddressRecord {
  uint32_t AddressType;   // HVX_ADDRESS_*
  uint32_t AddressLength; // bytes used of Address
  uint8_t Address[CONN_ADDRESS_BYTES];
};
static_assert(offsetof(NetAddressRecord, AddressType) == 0);
static_assert(offsetof(NetAddressRecord, AddressLength) == 4);
static_assert(offsetof(NetAddressRecord, Address) == 8);
static_assert(sizeof(NetAddressRecord) == 60);

// HVX_CHANGE_MODULE_STATE.
constexpr size_t MODULE_NAME_BYTES = 256;
struct ModuleStateRecord {
  uint32_t ModuleHandle;
  uint32_t Flags;          // HVX_MODULE_STATE_*
  uint32_t Reserved[2];
  char Name[MODULE_NAME_BYTES];  // the module's file name, 8-bit, NUL-terminated
};
static_assert(offsetof(ModuleStateRecord, ModuleHandle) == 0);
static_assert(offsetof(ModuleStateRecord, Flags) == 4);
static_assert(offsetof(ModuleStateRecord, Reserved) == 8);
static_assert(offsetof(ModuleStateRecord, Name) == 16);
static_assert(sizeof(ModuleStateRecord) == 272);

// Types 53 to 188 unless another record is named. Words[0..3] are the words
// at +24, +28, +32 and +36 (entry IDs, schema IDs or integers, by type).
// HVX_LOGIN: ConnectionNumber, Perpetrator and Words[1] the account, Words[2]
// and Words[3] host words, the handler's `extra` non-zero for a login that
// came over the network. HVX_ADD_ENTRY and HVX_MODIFY_ENTRY: Words[1] the
// entry, Pointer its ModifyListRecord (or a bindery name, below).
constexpr size_t GENERAL_INLINE_BYTES = 512;
struct GeneralEventRecord {
  uint32_t EntryID;           // +0 (HVX_PARTITION_EVENT...)
  uint32_t SchemaID;          // +4
  uint32_t Reserved;          // +8
  uint32_t ConnectionNumber;  // +12 (HVX_LOGIN)
  uint32_t Verb;              // +16
  uint32_t Perpetrator;       // +20
  uint32_t Words[4];          // +24, +28, +32, +36
  const void* Pointer;        // +40: a UTF-16 text (8-bit for types 115 and 155), a
                              // ModifyListRecord (168, 169), or NULL
  uint8_t Inline[GENERAL_INLINE_BYTES];  // +48: UTF-16 (types 68 to 70) or 8-bit (96)
};
static_assert(offsetof(GeneralEventRecord, EntryID) == 0);
static_assert(offsetof(GeneralEventRecord, SchemaID) == 4);
static_assert(offsetof(GeneralEventRecord, Reserved) == 8);
static_assert(offsetof(GeneralEventRecord, ConnectionNumber) == 12);
static_assert(offsetof(GeneralEventRecord, Verb) == 16);
static_assert(offsetof(GeneralEventRecord, Perpetrator) == 20);
static_assert(offsetof(GeneralEventRecord, Words) == 24);
static_assert(offsetof(GeneralEventRecord, Pointer) == 40);
static_assert(offsetof(GeneralEventRecord, Inline) == 48);
static_assert(sizeof(GeneralEventRecord) == 560);

// The debug types (HVX_DB_*).
struct DebugEventRecord {
  uint32_t Level;
  uint32_t Component;
  uint32_t Reserved[2];
  uint32_t Perpetrator;     // +16
  uint32_t Reserved2;
  const char16_t* Message;  // +24, may be NULL
};
static_assert(offsetof(DebugEventRecord, Level) == 0);
static_assert(offsetof(DebugEventRecord, Component) == 4);
static_assert(offsetof(DebugEventRecord, Reserved) == 8);
static_assert(offsetof(DebugEventRecord, Perpetrator) == 16);
static_assert(offsetof(DebugEventRecord, Reserved2) == 20);
static_assert(offsetof(DebugEventRecord, Message) == 24);
static_assert(sizeof(DebugEventRecord) == 32);

// The modify list of HVX_ADD_ENTRY and HVX_MODIFY_ENTRY: Count items of
// MODIFY_LIST_ITEM_BYTES each from MODIFY_LIST_ITEMS_OFFSET.
struct ModifyListItem {
  uint32_t AttributeID;
  uint32_t ModificationType;  // HVX_MOD_*
  uint32_t ValueSize;
  uint32_t Reserved;
  const void* Value;          // ValueSize bytes in the value forms, or NULL
};
struct ModifyListRecord {
  uint32_t Count;
  uint32_t Reserved;
  // ModifyListItem Items[Count] follow.
};
constexpr size_t MODIFY_LIST_ITEMS_OFFSET = 8;
constexpr size_t MODIFY_LIST_ITEM_BYTES = 24;
static_assert(offsetof(ModifyListItem, AttributeID) == 0);
static_assert(offsetof(ModifyListItem, ModificationType) == 4);
static_assert(offsetof(ModifyListItem, ValueSize) == 8);
static_assert(offsetof(ModifyListItem, Reserved) == 12);
static_assert(offsetof(ModifyListItem, Value) == 16);
static_assert(sizeof(ModifyListItem) == MODIFY_LIST_ITEM_BYTES);
static_assert(offsetof(ModifyListRecord, Count) == 0);
static_assert(sizeof(ModifyListRecord) == MODIFY_LIST_ITEMS_OFFSET);

// The bindery name of an HVX_ADD_ENTRY made through the bindery: instead of a
// modify list, GeneralEventRecord::Pointer points to one length byte L, then
// L name bytes and a NUL, placed so that they end exactly at the end of the
// record: Pointer + L + 2 == record + size. The host appends them to the
// GeneralEventRecord, so such a record is sizeof(GeneralEventRecord) + L + 2
// bytes long (L below BINDERY_NAME_BYTES).

// HVX_CHANGE_CONN_STATE.
struct ConnStateRecord {
  uint32_t ConnectionNumber;
  uint32_t EntryID;   // the connection's user
  uint32_t OldState;  // HVX_CONN_* before
  uint32_t NewState;  // and after
};
static_assert(offsetof(ConnStateRecord, ConnectionNumber) == 0);
static_assert(offsetof(ConnStateRecord, EntryID) == 4);
static_assert(offsetof(ConnStateRecord, OldState) == 8);
static_assert(offsetof(ConnStateRecord, NewState) == 12);
static_assert(sizeof(ConnStateRecord) == 16);

// ---- Reads ------------------------------------------------------------------------

// A read request: the names of the attributes to read (a NULL-terminated list
// of UTF-16 names); every other word 0.
struct HCXReadRequest {
  uint32_t InfoType;                     // +0, 0
  uint32_t Reserved;
  const char16_t* const* AttributeNames; // +8
  uint32_t Words[3];                     // +16, +20, +24, 0
  uint32_t Reserved2;
};
static_assert(offsetof(HCXReadRequest, InfoType) == 0);
static_assert(offsetof(HCXReadRequest, AttributeNames) == 8);
static_assert(offsetof(HCXReadRequest, Words) == 16);
static_assert(sizeof(HCXReadRequest) == 32);

// One value of a read. Data points to the value: a NUL-terminated text
// (UTF-8 with HCX_READ_UTF8, else UTF-16), or, for "Revision", its binary
// 32-bit word. DataSize counts the bytes without the NUL.
struct HCXValueRecord {
  uint32_t AttributeID;
  uint32_t Syntax;
  uint32_t EntryID;
  uint32_t ValueIndex;   // 0 for the attribute's first value
  uint32_t DataSize;
  uint32_t Flags;
  uint32_t Reserved[2];
  const void* Data;      // +32
};
static_assert(offsetof(HCXValueRecord, AttributeID) == 0);
static_assert(offsetof(HCXValueRecord, Syntax) == 4);
static_assert(offsetof(HCXValueRecord, EntryID) == 8);
static_assert(offsetof(HCXValueRecord, ValueIndex) == 12);
static_assert(offsetof(HCXValueRecord, DataSize) == 16);
static_assert(offsetof(HCXValueRecord, Flags) == 20);
static_assert(offsetof(HCXValueRecord, Data) == 32);
static_assert(sizeof(HCXValueRecord) == 40);

// ---- Bounded record reads -----------------------------------------------------------

// The little-endian word at `offset` of a record of `size` bytes; 0 when it
// does not lie wholly inside the record.
inline uint32_t HVXRecordWord(const void* record, size_t size, size_t offset) {
  if (record == nullptr || offset > size || size - offset < 4) return 0;
  return LoadLE32(static_cast<const uint8_t*>(record) + offset);
}

// The pointer at `offset` of a record of `size` bytes; NULL when it does not
// lie wholly inside the record.
inline const void* HVXRecordPointer(const void* record, size_t size, size_t offset) {
  if (record == nullptr || offset > size || size - offset < sizeof(void*)) return nullptr;
  const void* pointer;
  memcpy(&pointer, static_cast<const uint8_t*>(record) + offset, sizeof pointer);
  return pointer;
}

// ---- Types of the module's side -----------------------------------------------------

// A client context handle; -1 is none.
typedef int32_t HCXContext;
constexpr HCXContext HCX_NO_CONTEXT = -1;

extern "C" {
// The event callback: `size` is the record's length in bytes; `extra` a
// further host word (HVX_LOGIN: non-zero for a network login). Returns 0.
typedef int (*HVXEventHandler)(uint32_t type, uint32_t size, const void* record, intptr_t extra);

// HCXReadToCB's callback, once per value: `first` is 1 for the first value.
typedef int (*HCXReadCallback)(int first, const HCXValueRecord* value, void* argument);

// Module entry points the host resolves by these names.
typedef int (*XHModuleInitEntry)(void* reserved1, void* reserved2);   // "XHModuleInit"
typedef int (*ModuleMainEntry)(int argc, char** argv);                // "ModuleMain"
typedef int (*RequestUnloadEntry)(void);                              // "RequestUnload": 1 refuses
typedef int (*XHModuleExitEntry)(void);                               // "XHModuleExit"

// ---- Host calls ------------------------------------------------------------------

// The host's global TGid: modules write it (1), the host never reads it.
TAUDIT_EXPORT extern int TGid;

// Registers `handler` for events of `type` at `priority` (HSX_PRIORITY_*).
TAUDIT_EXPORT int HSXRegisterForEvent(int moduleHandle, int priority, uint32_t type,
                                      uint32_t reserved, HVXEventHandler handler);
// Withdraws it. Returns only when no delivery of that registration is running
// or can still start (queued records for it are dropped);
// QUIL_ERR_NOT_REGISTERED when there is none.
TAUDIT_EXPORT int HSXUnRegisterForEvent(int priority, uint32_t type, HVXEventHandler handler);

// Logs a client context in with the host's own directory identity.
TAUDIT_EXPORT int HSXLoginAsServer(HCXContext context);
// The dotted name (alice.Users.ORG) of entry `entryID` into HSX_NAME_UNITS
// units; `flags` must be HSX_NAME_DOTTED. Entry 0 has no name.
TAUDIT_EXPORT int HSXGetLocalEntryName(uint32_t entryID, uint32_t flags, char16_t* name);
// The name of an attribute or class into HSX_NAME_UNITS units.
TAUDIT_EXPORT int HSXGetLocalSchemaName(uint32_t schemaID, char16_t* name);

TAUDIT_EXPORT int HCXCreateContext(int moduleHandle, HCXContext* context);
TAUDIT_EXPORT int HCXSetContextFlags(HCXContext context, uint32_t reserved, uint32_t flags);
TAUDIT_EXPORT int HCXSetContextBaseDN(HCXContext context, const char16_t* baseDN,
                                      const char16_t* delimiters);
// The server's dotted name into HCX_SERVER_NAME_UNITS units; the three words
// are 0.
TAUDIT_EXPORT int HCXGetServerName(HCXContext context, char16_t* serverName, uint32_t reserved1,
                                   uint32_t reserved2, uint32_t reserved3);
// Makes the entry of a dotted name (HCX_RESOLVE_DOTTED) the current entry.
TAUDIT_EXPORT int HCXResolveName(HCXContext context, uint32_t flags, const char16_t* name);
TAUDIT_EXPORT int HCXAuthenticateConnection(HCXContext context);
// Reads the current entry's values of the request's attributes into `buffer`
// (bufferSize bytes): *count value records, their data behind them.
TAUDIT_EXPORT int HCXReadToBuffer(HCXContext context, const HCXReadRequest* request,
                                  uint32_t infoType, uint32_t flags, uint32_t bufferSize,
                                  void* buffer, uint32_t* count);
// Reads them and calls `callback` once per value.
TAUDIT_EXPORT int HCXReadToCB(HCXContext context, const HCXReadRequest* request,
                              uint32_t infoType, uint32_t flags, HCXReadCallback callback,
                              void* argument);
TAUDIT_EXPORT int HCXLogout(HCXContext context);
TAUDIT_EXPORT int HCXFreeContext(HCXContext context);

// The network address of connection `connectionNumber`: its type, and at most
// bufferSize bytes into `buffer` (*length: the bytes written).
TAUDIT_EXPORT int ConnTblGetConnAddress(uint32_t connectionNumber, uint32_t* addressType,
                                        uint32_t bufferSize, uint32_t* length, uint8_t* buffer,
                                        uint32_t flags);
}
