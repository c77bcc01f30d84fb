// The module's tables against the lists of the audited-event configuration
// and of the host event types, written out here as those lists read, and the
// message table byte for byte.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quilinst.h"

namespace {

// The categories with their rows: configuration name and host event type.
constexpr const char* kCategories = R"(
- DSAgent (12 rows): DSChangeModuleState 21, DSAgentOpenLocal 53, DSAgentCloseLocal 54, DSDSABadVerb 56, DSPVXLoaded 91, DSResetDSCounters 121, DSReloadDS 150, DSCreateNamebase 163, DSCRCFailure 167, DSChangeConnState 173, DSEndNamebaseTransaction 187, DSBeginNamebaseTransaction 213.
- DSAttribute (5 rows): DSAddValue 5, DSDeleteValue 6, DSDeleteAttribute 8, DSCompareAttrValue 123, DSModifyEntry 169.
- DSBindery (8 rows): DSSetBinderyContext 9, DSCreateBinderyObject 10, DSDeleteBinderyObject 11, DSErrViaBindery 55, DSChangePropSecurity 155, DSChangeObjSecurity 156, DSOpenBindery 171, DSCloseBindery 172.
- DSConnection (4 rows): DSRemoteServerDown 17, DSZCPRetryExpended 18, DSRemoteConnCleared 19, DSConnectToAddress 158.
- DSDebug (42 rows): DSReserved2 22, DSReserved3 23, DSReserved4 24, DSReserved5 25, DSDBAuthen 26, DSDBBacklink 27, DSDBBuffers 28, DSDBColl 29, DSDBDSagent 30, DSDBEmu 31, DSDBFragger 32, DSDBInit 33, DSDBInspector 34, DSDBJanitor 35, DSDBLimber 36, DSDBLocking 37, DSDBMove 38, DSDBMin 39, DSDBMisc 40, DSDBPart 41, DSDBRecMan 42, DSDBObsoleteRepair 43, DSDBResName 44, DSDBRKB 45, DSDBSchema 46, DSDBSkulker 47, DSDBStreams 48, DSDBSyncIn 49, DSDBThreads 50, DSDBTimeVector 51, DSDBVClient 52, DSDBObsoleteGUID 165, DSDBObsoleteForwardLink 170, DSDBAudit 175, DSDBAuditZCP 176, DSDBAuditSkulk 177, DSDBLDAP 179, DSDBLostEntry 183, DSDBChangeCache 184, DSDBPurge 186, DSDBClientBuffers 189, DSDBZCPEng 166.
- DSMisc (7 rows): DSCloseStream 7, DSCheckSEV 12, DSUpdateSEV 13, DSDeleteUnusedExtRef 15, DSObsoleteHVXTrace 16, DSRecertPubKey 84, DSGenCAKeys 85.
- DSObject (39 rows): DSCreateEntry 1, DSDeleteEntry 2, DSRenameEntry 3, DSMoveSourceEntry 4, DSMoveDestEntry 14, DSMoveSubtree 59, DSBKLinkSev 62, DSBKLinkOperator 63, DSDeleteSubtree 64, DSMoveTreeStart 82, DSMoveTreeEnd 83, DSNameCollision 90, DSDSARead 99, DSLogin 100, DSChgPass 101, DSRemoveEntry 108, DSVerifyPass 113, DSBackupEntry 114, DSRestoreEntry 115, DSRemoveEntryDir 122, DSStream 124, DSListSubordinates 125, DSListContClasses 126, DSMutateEntry 129, DSReadAttr 134, DSReadReferences 135, DSCreateBacklink 141, DSCheckConsoleOperator 142, DSAddProperty 151, DSDeleteProperty 152, DSAddMember 153, DSDeleteMember 154, DSReadObjInfo 157, DSSearch 159, DSRemoveBacklink 161, DSChangeSecurityEquals 164, DSAddEntry 168, DSModifyRDN 178, DSAllowLogin 188.
- DSPartition (30 rows): DSPartitionOperationEvent 20, DSReferral 67, DSSplitDone 77, DSSyncPartStart 80, DSSyncPartEnd 81, DSJoinDone 86, DSPartitionLocked 87, DSPartitionUnlocked 88, DSPartitionEvent 92, DSSkulkerEvent 93, DSLumberDone 94, DSBacklinkProcDone 95, DSServerRename 96, DSSyntheticTime 97, DSServerAddressChange 98, DSSplitPartition 105, DSJoinPartitions 106, DSAbortPartitionOp 109, DSMergeTree 131, DSCreateSubref 132, DSListPartitions 133, DSSyncPartition 139, DSChangeTreeName 143, DSStartJoin 144, DSAbortJoin 145, DSMoveTree 149, DSPartitionStateChg 160, DSLowLevelJoin 162, DSOrphanPartition 180, DSLowLevelSplit 185.
- DSReplica (26 rows): DSNoReplicaPtr 60, DSSyncInEnd 61, DSSetNewMaster 65, DSPartStateChgReq 66, DSLostEntry 70, DSPurgeEntryFail 71, DSPurgeStart 72, DSPurgeEnd 73, DSFlatCleanerEnd 74, DSOneReplica 75, DSLimberDone 76, DSSyncSvrOutStart 78, DSSyncSvrOutEnd 79, DSAddReplica 103, DSRemoveReplica 104, DSChangeReplicaType 107, DSRecvReplicaUpdates 110, DSRepairTimeStamps 111, DSSendReplicaUpdates 112, DSInspectEntry 127, DSResendEntry 128, DSMergeEntries 130, DSUpdateReplica 136, DSStartUpdateReplica 137, DSEndUpdateReplica 138, DSEntryIDSwap 181.
- DSSchema (13 rows): DSUpdateClassDef 68, DSUpdateAttrDef 69, DSSchemaSync 89, DSDefineAttrDef 116, DSRemoveAttrDef 117, DSRemoveClassDef 118, DSDefineClassDef 119, DSModifyClassDef 120, DSSyncSchema 140, DSUpdateSchema 146, DSStartUpdateSchema 147, DSEndUpdateSchema 148, DSNewSchemaEpoch 174.
)";

// Host event types and their names.
constexpr const char* kEventNames = R"(
0 HVX_INVALID, 1 HVX_CREATE_ENTRY, 2 HVX_DELETE_ENTRY, 3 HVX_RENAME_ENTRY, 4 HVX_MOVE_SOURCE_ENTRY
5 HVX_ADD_VALUE, 6 HVX_DELETE_VALUE, 7 HVX_CLOSE_STREAM, 8 HVX_DELETE_ATTRIBUTE, 9 HVX_SET_BINDERY_CONTEXT
10 HVX_CREATE_BINDERY_OBJECT, 11 HVX_DELETE_BINDERY_OBJECT, 12 HVX_CHECK_SEV, 13 HVX_UPDATE_SEV, 14 HVX_MOVE_DEST_ENTRY
15 HVX_DELETE_UNUSED_EXTREF, 16 HVX_OBSOLETE_HVX_TRACE, 17 HVX_REMOTE_SERVER_DOWN, 18 HVX_ZCP_RETRY_EXPENDED, 19 HVX_REMOTE_CONN_CLEARED
20 HVX_PARTITION_OPERATION_EVENT, 21 HVX_CHANGE_MODULE_STATE, 22 HVX_RESERVED_2, 23 HVX_RESERVED_3, 24 HVX_RESERVED_4
25 HVX_RESERVED_5, 26 HVX_DB_AUTHEN, 27 HVX_DB_BACKLINK, 28 HVX_DB_BUFFERS, 29 HVX_DB_COLL
30 HVX_DB_DSAGENT, 31 HVX_DB_EMU, 32 HVX_DB_FRAGGER, 33 HVX_DB_INIT, 34 HVX_DB_INSPECTOR
35 HVX_DB_JANITOR, 36 HVX_DB_LIMBER, 37 HVX_DB_LOCKING, 38 HVX_DB_MOVE, 39 HVX_DB_MIN
40 HVX_DB_MISC, 41 HVX_DB_PART, 42 HVX_DB_RECMAN, 43 HVX_DB_OBSOLETEREPAIR, 44 HVX_DB_RESNAME
45 HVX_DB_RKB, 46 HVX_DB_SCHEMA, 47 HVX_DB_SKULKER, 48 HVX_DB_STREAMS, 49 HVX_DB_SYNC_IN
50 HVX_DB_THREADS, 51 HVX_DB_TIMEVECTOR, 52 HVX_DB_VCLIENT, 53 HVX_AGENT_OPEN_LOCAL, 54 HVX_AGENT_CLOSE_LOCAL
55 HVX_DS_ERR_VIA_BINDERY, 56 HVX_DSA_BAD_VERB, 57 HVX_DSA_REQUEST_START, 58 HVX_DSA_REQUEST_END, 59 HVX_MOVE_SUBTREE
60 HVX_NO_REPLICA_PTR, 61 HVX_SYNC_IN_END, 62 HVX_BKLINK_SEV, 63 HVX_BKLINK_OPERATOR, 64 HVX_DELETE_SUBTREE
65 HVX_SET_NEW_MASTER, 66 HVX_PART_STATE_CHG_REQ, 67 HVX_REFERRAL, 68 HVX_UPDATE_CLASS_DEF, 69 HVX_UPDATE_ATTR_DEF
70 HVX_LOST_ENTRY, 71 HVX_PURGE_ENTRY_FAIL, 72 HVX_PURGE_START, 73 HVX_PURGE_END, 74 HVX_FLAT_CLEANER_END
75 HVX_ONE_REPLICA, 76 HVX_LIMBER_DONE, 77 HVX_SPLIT_DONE, 78 HVX_SYNC_SVR_OUT_START, 79 HVX_SYNC_SVR_OUT_END
80 HVX_SYNC_PART_START, 81 HVX_SYNC_PART_END, 82 HVX_MOVE_TREE_START, 83 HVX_MOVE_TREE_END, 84 HVX_RECERT_PUB_KEY
85 HVX_GEN_CA_KEYS, 86 HVX_JOIN_DONE, 87 HVX_PARTITION_LOCKED, 88 HVX_PARTITION_UNLOCKED, 89 HVX_SCHEMA_SYNC
90 HVX_NAME_COLLISION, 91 HVX_PVX_LOADED, 92 HVX_PARTITION_EVENT, 93 HVX_SKULKER_EVENT, 94 HVX_LUMBER_DONE
95 HVX_BACKLINK_PROC_DONE, 96 HVX_SERVER_RENAME, 97 HVX_SYNTHETIC_TIME, 98 HVX_SERVER_ADDRESS_CHANGE, 99 HVX_DSA_READ
100 HVX_LOGIN, 101 HVX_CHGPASS, 102 HVX_LOGOUT, 103 HVX_ADD_REPLICA, 104 HVX_REMOVE_REPLICA
105 HVX_SPLIT_PARTITION, 106 HVX_JOIN_PARTITIONS, 107 HVX_CHANGE_REPLICA_TYPE, 108 HVX_REMOVE_ENTRY, 109 HVX_ABORT_PARTITION_OP
110 HVX_RECV_REPLICA_UPDATES, 111 HVX_REPAIR_TIME_STAMPS, 112 HVX_SEND_REPLICA_UPDATES, 113 HVX_VERIFY_PASS, 114 HVX_BACKUP_ENTRY
115 HVX_RESTORE_ENTRY, 116 HVX_DEFINE_ATTR_DEF, 117 HVX_REMOVE_ATTR_DEF, 118 HVX_REMOVE_CLASS_DEF, 119 HVX_DEFINE_CLASS_DEF
120 HVX_MODIFY_CLASS_DEF, 121 HVX_RESET_DS_COUNTERS, 122 HVX_REMOVE_ENTRY_DIR, 123 HVX_COMPARE_ATTR_VALUE, 124 HVX_STREAM
125 HVX_LIST_SUBORDINATES, 126 HVX_LIST_CONT_CLASSES, 127 HVX_INSPECT_ENTRY, 128 HVX_RESEND_ENTRY, 129 HVX_MUTATE_ENTRY
130 HVX_MERGE_ENTRIES, 131 HVX_MERGE_TREE, 132 HVX_CREATE_SUBREF, 133 HVX_LIST_PARTITIONS, 134 HVX_READ_ATTR
135 HVX_READ_REFERENCES, 136 HVX_UPDATE_REPLICA, 137 HVX_START_UPDATE_REPLICA, 138 HVX_END_UPDATE_REPLICA, 139 HVX_SYNC_PARTITION
140 HVX_SYNC_SCHEMA, 141 HVX_CREATE_BACKLINK, 142 HVX_CHECK_CONSOLE_OPERATOR, 143 HVX_CHANGE_TREE_NAME, 144 HVX_START_JOIN
145 HVX_ABORT_JOIN, 146 HVX_UPDATE_SCHEMA, 147 HVX_START_UPDATE_SCHEMA, 148 HVX_END_UPDATE_SCHEMA, 149 HVX_MOVE_TREE
150 HVX_RELOAD_DS, 151 HVX_ADD_PROPERTY, 152 HVX_DELETE_PROPERTY, 153 HVX_ADD_MEMBER, 154 HVX_DELETE_MEMBER
155 HVX_CHANGE_PROP_SECURITY, 156 HVX_CHANGE_OBJ_SECURITY, 157 HVX_READ_OBJ_INFO, 158 HVX_CONNECT_TO_ADDRESS, 159 HVX_SEARCH
160 HVX_PARTITION_STATE_CHG, 161 HVX_REMOVE_BACKLINK, 162 HVX_LOW_LEVEL_JOIN, 163 HVX_CREATE_NAMEBASE, 164 HVX_CHANGE_SECURITY_EQUALS
165 HVX_DB_OBSOLETEGUID, 166 HVX_DB_ZCPENG, 167 HVX_CRC_FAILURE, 168 HVX_ADD_ENTRY, 169 HVX_MODIFY_ENTRY
170 HVX_DB_OBSOLETEFORWARDLINK, 171 HVX_OPEN_BINDERY, 172 HVX_CLOSE_BINDERY, 173 HVX_CHANGE_CONN_STATE, 174 HVX_NEW_SCHEMA_EPOCH
175 HVX_DB_AUDIT, 176 HVX_DB_AUDIT_ZCP, 177 HVX_DB_AUDIT_SKULK, 178 HVX_MODIFY_RDN, 179 HVX_DB_LDAP
180 HVX_ORPHAN_PARTITION, 181 HVX_ENTRYID_SWAP, 182 HVX_INSIDE_ZCP_REQUEST, 183 HVX_DB_LOST_ENTRY, 184 HVX_DB_CHANGE_CACHE
185 HVX_LOW_LEVEL_SPLIT, 186 HVX_DB_PURGE, 187 HVX_END_NAMEBASE_TRANSACTION, 188 HVX_ALLOW_LOGIN, 189 HVX_DB_CLIENT_BUFFERS
190 HVX_DB_KELDOR, 191 HVX_QZR_QDS_BACKLINKS, 192 HVX_QZR_QDS_SCHEMA_SYNC, 193 HVX_QZR_QDS_LIMBER, 194 HVX_QZR_QDS_LOGIN_RESTRICTIONS
195 HVX_QZR_QDS_JANITOR, 196 HVX_QZR_QDS_OPEN_CONNECTION, 197 HVX_LOCAL_REPLICA_CHANGE, 198 HVX_DB_DRL, 199 HVX_MOVE_ENTRY_SOURCE
200 HVX_MOVE_ENTRY_DEST, 201 HVX_NOTIFY_REF_CHANGE, 202 HVX_DB_ALLOC, 203 HVX_CONSOLE_OPERATION, 204 HVX_DB_SERVER_PACKET
205 HVX_START_DIB_CHECK, 206 HVX_END_DIB_CHECK, 207 HVX_DB_OBIT, 208 HVX_REPLICA_IN_TRANSITION, 209 HVX_DB_SYNC_DETAIL
210 HVX_DB_CONN_TRACE, 211 HVX_CHANGE_CONFIG_PARM, 212 HVX_COMPUTE_CONN_SEV_INLINE, 213 HVX_BEGIN_NAMEBASE_TRANSACTION, 214 HVX_DB_SYNCBRIDGE
215 HVX_VR_DRIVER_STATE_CHANGE, 216 HVX_REQ_UPDATE_SERVER_STATUS, 217 HVX_DB_SYNCBRIDGE_DRIVERS, 218 HVX_DB_QDSMON, 219 HVX_CHANGE_SERVER_ADDRS
220 HVX_DB_DNS, 221 HVX_DB_REPAIR, 222 HVX_DB_REPAIR_DEBUG, 223 HVX_REPAIR_PROGRESS, 224 HVX_ITERATOR
225 HVX_DB_SCHEMA_DETAIL, 226 HVX_LOW_LEVEL_JOIN_BEGIN, 227 HVX_DB_IN_SYNC_DETAIL, 228 HVX_PRE_DELETE_ENTRY, 229 HVX_DB_SSL
230 HVX_DB_PKI, 231 HVX_DB_HTTPSTK, 232 HVX_DB_LDAPSTK, 233 HVX_DB_KRYXEXT, 234 HVX_DB_KEPTRA
235 HVX_DB_VAMS, 236 HVX_DB_BACKLINK_DETAIL, 237 HVX_DB_DRL_DETAIL, 238 HVX_DB_OBJECT_PRODUCER, 239 HVX_DB_SEARCH
240 HVX_DB_SEARCH_DETAIL, 241 HVX_STATUS_LOG, 242 HVX_DB_ZPKI_API, 243 HVX_REPLICA_PTR_CHG, 244 HVX_CLONE
245 HVX_CLONE_STATUS
)";

// One expected row of the subscription table, as parsed from the category list: the configuration
// name, the category it stands under and the host event type.
struct Row {
  std::string Name, Category;
  int Type;
};

// Parses the category list into rows keyed by host event type, so that a test can fetch a row
// whatever its place in the list. It also checks the list itself: a type that appears twice, or a
// category whose number of items differs from the count in its heading, fails the calling test.
std::map<int, Row> RowsByType() {
  std::map<int, Row> rows;
  std::istringstream in(kCategories);
  std::string line;
  while (std::getline(in, line)) {
    // The raw string starts with a line break, so the first line read is empty and would break the
    // substr calls below.
    if (line.empty()) continue;
    // "- DSAgent (12 rows): DSChangeModuleState 21, ..., DSBeginNamebaseTransaction 213."
    std::string category = line.substr(2, line.find(' ', 2) - 2);
    // The number is read from just after the opening bracket and stoul stops at the first
    // character that is not a digit, so "12 rows): ..." gives 12.
    size_t count = std::stoul(line.substr(line.find('(') + 1));
    std::string items = line.substr(line.find(": ") + 2);
    items.pop_back();  // the full stop
    std::istringstream list(items);
    std::string item;
    size_t seen = 0;
    // Each piece after the first begins with a space, which the stream extraction below skips.
    while (std::getline(list, item, ',')) {
      std::istringstream fields(item);
      Row row;
      row.Category = category;
      fields >> row.Name >> row.Type;
      // emplace leaves the map unchanged and returns false when the type is already there, so a
      // type listed under two categories is reported and its first row kept.
      EXPECT_TRUE(rows.emplace(row.Type, row).second) << row.Type;
      ++seen;
    }
    // Catches a row lost or added while the list was edited, which the total alone could hide when
    // two categories err in opposite directions.
    EXPECT_EQ(seen, count) << category;
  }
  return rows;
}

// Checks the position of each row as well as its content. The expected order is built from rules:
// types 1 to 52, then eleven later debug types with 166 at their end, then the remaining types up
// to 188 in ascending order, and finally seven types kept for the end. That is 52 + 11 + 116 + 7 =
// 186 rows.
TEST(SubscribedEvents, RowsInRegistrationOrderThenTheZeroRow) {
  std::map<int, Row> rows = RowsByType();
  // An assertion rather than an expectation, since the rest of the test relies on the list being
  // complete.
  ASSERT_EQ(rows.size(), 186u);
  std::vector<int> order;
  for (int t = 1; t <= 52; ++t) order.push_back(t);
  for (int t : {165, 170, 175, 176, 177, 179, 183, 184, 186, 189, 166}) order.push_back(t);
  const std::vector<int> last = {158, 163, 167, 173, 181, 187, 213};
  // Fills the middle part: a type already placed, or reserved for the end, is left out here so
  // that it does not come twice. Of the 136 types from 53 to 188, ten are placed already, six wait
  // for the end and four have no row.
  for (int t = 53; t <= 188; ++t) {
    bool listed = std::find(order.begin(), order.end(), t) != order.end() ||
                  std::find(last.begin(), last.end(), t) != last.end();
    // Types 57, 58, 102 and 182 are host events without a row in the category list, so looking
    // them up below would throw.
    if (!listed && t != 57 && t != 58 && t != 102 && t != 182) order.push_back(t);
  }
  order.insert(order.end(), last.begin(), last.end());
  // With no type repeated and as many entries as there are rows, a successful rows.at for each
  // entry also shows that the order covers the whole list.
  ASSERT_EQ(order.size(), 186u);

  for (size_t i = 0; i < order.size(); ++i) {
    const Row& want = rows.at(order[i]);
    const SubscribedEvent& got = SubscribedEvents[i];
    EXPECT_EQ(got.Type, want.Type) << "row " << i;
    EXPECT_STREQ(got.Name, want.Name.c_str()) << "row " << i;
    EXPECT_STREQ(got.Category, want.Category.c_str()) << "row " << i;
    // Holds only as long as nothing in the same process has switched a subscription on before this
    // test.
    EXPECT_EQ(got.Subscribed, 0) << "row " << i;
  }
  // Index 186 is the one right after the last real row. Its four fields must be zero or null, so a
  // row added to the module's table without a change here is noticed.
  const SubscribedEvent& end = SubscribedEvents[186];
  EXPECT_EQ(end.Subscribed, 0);
  EXPECT_EQ(end.Name, nullptr);
  EXPECT_EQ(end.Category, nullptr);
  EXPECT_EQ(end.Type, 0);
}

// Walks the list of names in step with a counter, so a missing, repeated or misplaced type shows
// up as a mismatch, and compares the whole fixed-width field of each name, not just its text.
TEST(EventName, AllTypesNamedAndNulPadded) {
  std::string list = kEventNames;
  // Line breaks become commas, so that one separator splits both the pairs within a line and the
  // lines themselves.
  std::replace(list.begin(), list.end(), '\n', ',');
  std::istringstream in(list);
  std::string pair;
  int count = 0;
  while (std::getline(in, pair, ',')) {
    std::istringstream fields(pair);
    int type;
    std::string name;
    // The line breaks at the start and the end of the raw string leave blank pieces; reading a
    // number from them fails, and they are passed over without being counted.
    if (!(fields >> type >> name)) continue;
    // Must stop the test here, because the type is used below as an index into eventName.
    ASSERT_LT(type, int(HVX_EVENT_TYPE_COUNT));
    EXPECT_EQ(type, count) << name;
    // A field of zero bytes with the name written over its start. Comparing this with the full
    // field also finds stray bytes behind a name, and a name too long for the field makes the
    // string grow and the comparison fail.
    std::string padded(EVENT_NAME_BYTES, '\0');
    padded.replace(0, name.size(), name);
    // The length is given explicitly; without it the string would end at the first zero byte and
    // the padding would go unchecked.
    EXPECT_EQ(std::string(eventName[type], EVENT_NAME_BYTES), padded) << type;
    ++count;
  }
  // Types 0 to 245 make 246 names; this catches a list that ends early, which the step-by-step
  // check cannot see.
  EXPECT_EQ(count, 246);
}

// The index in this list is the message number, so an inserted or swapped message fails even if
// its text is right. Surplus texts would not compile, and missing ones are null pointers, which do
// not compare equal to a text.
TEST(ProgramMessages, ByteForByte) {
  const char* expected[PROGRAM_MESSAGE_COUNT] = {
      "Configuration monitor could not read configuration, error %d.",
      "Could not read configuration, error %d.",
      "Failed to read configuration; using defaults.",
      "Failed to connect to Logging Server, error %d; aborting.",
      "Error %d registering event %d.",
      "Using credentials from %s.",
      "ZQT", "TCP\\IP", "SDLC", "Token Ring Ethernet", "OSI", "Appletalk", "NetBeui", "SockAddr",
      "TCP\\UDP", "TCP", "UDP6", "TCP6", "Internal",
      "Entry ID", "Attribute ID", "Privileges",
      "Entry Browse", "Entry Add", "Entry Delete", "Entry Rename",
      "Value",
      "Entry Inherit Ctl",
      "Attribute Compare", "Attribute Read", "Attribute Write", "Attribute Self",
      "Attribute Supervisor", "Attribute Inherit CTL",
      "Entry Supervisor",
      "Volume Entry ID", "Path",
      "Seconds", "Replica Number", "Event",
      "Name Space Type",
      "Count",
      "Unknown",
      "True", "False",
  };
  for (int i = 0; i < PROGRAM_MESSAGE_COUNT; ++i) EXPECT_STREQ(programMesgTable[i], expected[i]) << i;
}

// These are the values the module has when it is loaded. The test therefore needs a process in
// which nothing has yet started the module or raised events that change them.
TEST(ModuleGlobals, InitialValues) {
  EXPECT_EQ(Exiting, 0);
  EXPECT_EQ(InEventHandler, 0);
  EXPECT_EQ(AllowUnload, 1);
  EXPECT_EQ(ModuleLogHandle, nullptr);
  EXPECT_EQ(LocalServerID, 0);
  EXPECT_EQ(ConfigContext, -1);
  EXPECT_EQ(ConfigMonitorRunning, 0);
  EXPECT_EQ(Msg, nullptr);
  EXPECT_EQ(RegisterPriority, 1);
  // Zero stands for no open transaction, which is why the numbering below starts at 1: the first
  // transaction can then be told from none.
  EXPECT_EQ(TransactionID, 0);
  EXPECT_EQ(NextTransaction, 1);
  EXPECT_EQ(ServerDN[0], 0);
  EXPECT_EQ(ModuleHandle, 0);
  EXPECT_EQ(ConfigData.RowCount, 0);
  EXPECT_EQ(ConfigData.Wanted, nullptr);
  const char16_t slash[] = {0, 1, u'.', u'\\', u'+', u'=', u'*', u'"', 0};
  const char16_t dot[] = {1, 1, u'.', u'.', u'+', u'=', u'*', u'\\', 0};
  // memcmp over the array's byte size compares all nine units, the closing zero included. A string
  // comparison would not do for the first table, as its leading zero unit would end it at once.
  EXPECT_EQ(memcmp(HCXSlashDelims, slash, sizeof slash), 0);
  EXPECT_EQ(memcmp(HCXDotDelims, dot, sizeof dot), 0);
  EXPECT_EQ(MainExited, 0);
  EXPECT_EQ(MessageCount, 0);
  EXPECT_EQ(MessageLanguage, 0);
  EXPECT_EQ(Codepage, 437);
  EXPECT_EQ(CountryID, 1);
  EXPECT_EQ(UniNoMapStr, u'\uFFFD');
  EXPECT_STREQ(LocalNoMapStr, "~");
  // The loop follows the pointers in the table to the switch variables themselves, so it checks
  // both that an entry points somewhere valid and that its switch starts switched off.
  for (const SwitchEntry& s : SwitchTable) EXPECT_EQ(*s.Value, 0) << s.Name;
}

}  // namespace
