// The payload records of the operator bus and their BSON form.
//
// Bodies are BSON documents. Each record's field table below (`Fields`, found by argument-
// dependent lookup) gives once, in order, every field's key, element type and member; it
// drives both the encoder and the decoder (bson_codec.h). Keys are the field names in lower
// case; no field is left out when empty. Element types:
//   String    text
//   Int32     every integer field (uint8, uint16, int, `FileType`) as a 32-bit integer; a
//             decoded value out of the member's range is refused
//   Binary    bytes as binary subtype 0 (an empty list is a zero-length binary)
//   DateTime  UTC date-time in whole milliseconds; an absent optional time is null
//   Document  a nested record as an embedded document, null when absent
//   Array     a list of records as an array of embedded documents
//   IntMap    the `Policy` map as an embedded document of 32-bit integers
// Decoding ignores unknown keys and leaves a missing key's member as it was; null reads as an
// absent record, an absent time, an empty list or map. A body that is not one BSON document, a
// wrong element type, a value out of range or a truncated document is an error naming the
// field; nothing is read out of bounds.
//
// Thread safety: the functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "orvane/common/lib/errors/errors.h"

namespace orvane::bus::bus {

namespace errors = ::orvane::common::lib::errors;

using Bytes = std::vector<std::uint8_t>;
// A date-time as BSON keeps it: UTC, whole milliseconds.
using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// The element-type markers of the field tables.
struct StringTag {};
struct Int32Tag {};
struct BinaryTag {};
struct DateTimeTag {};
struct DocumentTag {};
struct ArrayTag {};
struct IntMapTag {};
inline constexpr StringTag String{};
inline constexpr Int32Tag Int32{};
inline constexpr BinaryTag Binary{};
inline constexpr DateTimeTag DateTime{};
inline constexpr DocumentTag Document{};
inline constexpr ArrayTag Array{};
inline constexpr IntMapTag IntMap{};

// The code of a device file (routing by type and version: the API service's table).
enum class FileType : std::uint8_t {
  FullReceipt = 1,
  ZReport = 2,
  ShortReceipt = 3,
  AdvanceReceipt = 4,
  CreditReceipt = 5,
  LostReceipt = 9,
  FiscalSignQuery = 200,
  SyncState = 201,
};

#define ORV_BUS_FIELDS(Record) \
  template <class V, class R>  \
    requires std::is_same_v<std::remove_const_t<R>, Record> void Fields(V& v, R& r)

// Identity of the sending device software.
struct SenderInfo {
  std::string Name;
  std::string SN;
  std::string Version;
  bool operator==(const SenderInfo&) const = default;
};
ORV_BUS_FIELDS(SenderInfo) {
  v("name", String, r.Name);
  v("sn", String, r.SN);
  v("version", String, r.Version);
}

// One device file. `TlvEncodedFile` is the file written anew by the gateway from its fields.
struct File {
  FileType Type{};
  std::uint8_t Version = 0;
  Bytes Header;
  Bytes Body;
  std::uint8_t CryptoParamSet = 0;
  Bytes Tag;
  Bytes TlvEncodedFile;
  bool operator==(const File&) const = default;
};
ORV_BUS_FIELDS(File) {
  v("type", Int32, r.Type);
  v("version", Int32, r.Version);
  v("header", Binary, r.Header);
  v("body", Binary, r.Body);
  v("cryptoparamset", Int32, r.CryptoParamSet);
  v("tag", Binary, r.Tag);
  v("tlvencodedfile", Binary, r.TlvEncodedFile);
}

// Acknowledgement of one device file, returned to the device.
struct AckFile {
  std::uint8_t Status = 0;
  Bytes Header;
  Bytes Body;
  Bytes Tag;
  bool operator==(const AckFile&) const = default;
};
ORV_BUS_FIELDS(AckFile) {
  v("status", Int32, r.Status);
  v("header", Binary, r.Header);
  v("body", Binary, r.Body);
  v("tag", Binary, r.Tag);
}

// Status of a response.
struct StatusInfo {
  std::uint8_t StatusCode = 0;
  std::uint8_t ReasonCode = 0;
  std::string Notice;
  bool operator==(const StatusInfo&) const = default;
};
ORV_BUS_FIELDS(StatusInfo) {
  v("statuscode", Int32, r.StatusCode);
  v("reasoncode", Int32, r.ReasonCode);
  v("notice", String, r.Notice);
}

// A device request of message format 5 or 6 as the gateway read it.
struct Request {
  std::uint8_t Version = 0;          // the message format, 5 or 6
  std::string TerminalID;            // 14-character text form
  std::optional<Time> LocalTime;     // absent when the device gave none
  std::optional<bus::SenderInfo> SenderInfo;
  std::vector<File> Files;
  bool operator==(const Request&) const = default;
};
ORV_BUS_FIELDS(Request) {
  v("version", Int32, r.Version);
  v("terminalid", String, r.TerminalID);
  v("localtime", DateTime, r.LocalTime);
  v("senderinfo", Document, r.SenderInfo);
  v("files", Array, r.Files);
}

// The answer the gateway turns into the device response.
struct Response {
  std::optional<bus::StatusInfo> StatusInfo;
  std::vector<AckFile> AckFiles;
  bool operator==(const Response&) const = default;
};
ORV_BUS_FIELDS(Response) {
  v("statusinfo", Document, r.StatusInfo);
  v("ackfiles", Array, r.AckFiles);
}

// One legacy file, and one legacy acknowledgement.
struct LegacyFile {
  std::uint8_t Type = 0;
  Bytes Data;
  bool operator==(const LegacyFile&) const = default;
};
ORV_BUS_FIELDS(LegacyFile) {
  v("type", Int32, r.Type);
  v("data", Binary, r.Data);
}

// A device message of format 3 or 4, both as request and as reply.
struct LegacyMessage {
  std::uint8_t Version = 0;
  std::string TerminalID;
  Time LocalTime{};
  std::uint16_t SenderID = 0;
  std::uint8_t ServerMessageType = 0;
  Bytes ServerMessageContent;
  std::vector<LegacyFile> Files;
  bool operator==(const LegacyMessage&) const = default;
};
ORV_BUS_FIELDS(LegacyMessage) {
  v("version", Int32, r.Version);
  v("terminalid", String, r.TerminalID);
  v("localtime", DateTime, r.LocalTime);
  v("senderid", Int32, r.SenderID);
  v("servermessagetype", Int32, r.ServerMessageType);
  v("servermessagecontent", Binary, r.ServerMessageContent);
  v("files", Array, r.Files);
}

// What the operator knows of one fiscal drive.
struct FiscalDriveStateInfo {
  int State = 0;                     // registration and lock state flags
  std::string PublicKey;             // X then Y, lower-case hex, 128 characters
  int KeyType = 0;                   // curve selector of that key
  std::string ServerKeyID;
  std::uint16_t AppletVersion = 0;
  std::map<std::string, int> Policy;
  bool operator==(const FiscalDriveStateInfo&) const = default;
};
ORV_BUS_FIELDS(FiscalDriveStateInfo) {
  v("state", Int32, r.State);
  v("publickey", String, r.PublicKey);
  v("keytype", Int32, r.KeyType);
  v("serverkeyid", String, r.ServerKeyID);
  v("appletversion", Int32, r.AppletVersion);
  v("policy", IntMap, r.Policy);
}

// One file handed to a processor, with the drive's shared key, seed and public key.
struct ProcessFileRequest {
  std::string TerminalID;
  std::optional<bus::SenderInfo> SenderInfo;
  std::uint8_t ProtoVersion = 0;     // the device message format
  std::uint16_t AppletVersion = 0;
  std::optional<bus::File> File;
  Bytes DHkey;                       // 64-byte shared key of drive and server
  Bytes Seed;                        // 32 bytes
  Bytes CardPublicKey;               // 64 bytes
  int KeyType = 0;
  bool operator==(const ProcessFileRequest&) const = default;
};
ORV_BUS_FIELDS(ProcessFileRequest) {
  v("terminalid", String, r.TerminalID);
  v("senderinfo", Document, r.SenderInfo);
  v("protoversion", Int32, r.ProtoVersion);
  v("appletversion", Int32, r.AppletVersion);
  v("file", Document, r.File);
  v("dhkey", Binary, r.DHkey);
  v("seed", Binary, r.Seed);
  v("cardpublickey", Binary, r.CardPublicKey);
  v("keytype", Int32, r.KeyType);
}

// A processor's result; `Err` is empty on success.
struct ProcessFileResponse {
  std::string FileExt;
  std::string SeqNum;
  Bytes JsonContent;
  int JsonContentSize = 0;
  std::optional<bus::AckFile> AckFile;
  std::string Err;
  bool operator==(const ProcessFileResponse&) const = default;
};
ORV_BUS_FIELDS(ProcessFileResponse) {
  v("fileext", String, r.FileExt);
  v("seqnum", String, r.SeqNum);
  v("jsoncontent", Binary, r.JsonContent);
  v("jsoncontentsize", Int32, r.JsonContentSize);
  v("ackfile", Document, r.AckFile);
  v("err", String, r.Err);
}

// The legacy twin of `ProcessFileRequest`.
struct ProcessLegacyFileRequest {
  std::string TerminalID;
  std::uint16_t SenderID = 0;
  std::uint8_t ProtoVersion = 0;
  std::uint16_t AppletVersion = 0;
  std::optional<LegacyFile> File;
  Bytes DHkey;
  Bytes Seed;
  Bytes CardPublicKey;
  int KeyType = 0;
  bool operator==(const ProcessLegacyFileRequest&) const = default;
};
ORV_BUS_FIELDS(ProcessLegacyFileRequest) {
  v("terminalid", String, r.TerminalID);
  v("senderid", Int32, r.SenderID);
  v("protoversion", Int32, r.ProtoVersion);
  v("appletversion", Int32, r.AppletVersion);
  v("file", Document, r.File);
  v("dhkey", Binary, r.DHkey);
  v("seed", Binary, r.Seed);
  v("cardpublickey", Binary, r.CardPublicKey);
  v("keytype", Int32, r.KeyType);
}

// The legacy twin of `ProcessFileResponse`.
struct ProcessLegacyFileResponse {
  std::string FileExt;
  std::string SeqNum;
  Bytes JsonContent;
  int JsonContentSize = 0;
  std::optional<LegacyFile> AckFile;
  std::string Err;
  bool operator==(const ProcessLegacyFileResponse&) const = default;
};
ORV_BUS_FIELDS(ProcessLegacyFileResponse) {
  v("fileext", String, r.FileExt);
  v("seqnum", String, r.SeqNum);
  v("jsoncontent", Binary, r.JsonContent);
  v("jsoncontentsize", Int32, r.JsonContentSize);
  v("ackfile", Document, r.AckFile);
  v("err", String, r.Err);
}

// Files to store: applet version, file extension, sequence text, the file as received and its
// JSON document with the length the sender claims.
struct SaveFilesRequest {
  std::string TerminalID;
  std::uint16_t Version = 0;
  std::string TypeName;
  std::string SeqNum;
  Bytes EncryptedFile;
  Bytes JsonFile;
  int JsonFileSize = 0;
  bool operator==(const SaveFilesRequest&) const = default;
};
ORV_BUS_FIELDS(SaveFilesRequest) {
  v("terminalid", String, r.TerminalID);
  v("version", Int32, r.Version);
  v("typename", String, r.TypeName);
  v("seqnum", String, r.SeqNum);
  v("encryptedfile", Binary, r.EncryptedFile);
  v("jsonfile", Binary, r.JsonFile);
  v("jsonfilesize", Int32, r.JsonFileSize);
}

// Where the two files were stored.
struct SavedFilePathsResponse {
  std::string JsonFilePath;
  std::string EncryptedFilePath;
  bool operator==(const SavedFilePathsResponse&) const = default;
};
ORV_BUS_FIELDS(SavedFilePathsResponse) {
  v("jsonfilepath", String, r.JsonFilePath);
  v("encryptedfilepath", String, r.EncryptedFilePath);
}

#undef ORV_BUS_FIELDS

// The BSON body of a record, and a record from a BSON body. Defined for every record above.
template <class T>
errors::Result<Bytes> Marshal(const T& record);
template <class T>
errors::Result<T> Unmarshal(std::span<const std::uint8_t> body);

// Every payload record, once: X(record) for each.
#define ORV_BUS_RECORDS(X)                                                                      \
  X(SenderInfo) X(File) X(AckFile) X(StatusInfo) X(Request) X(Response) X(LegacyFile)          \
  X(LegacyMessage) X(FiscalDriveStateInfo) X(ProcessFileRequest) X(ProcessFileResponse)         \
  X(ProcessLegacyFileRequest) X(ProcessLegacyFileResponse) X(SaveFilesRequest)                  \
  X(SavedFilePathsResponse)

#define ORV_BUS_RECORD(T)                                                  \
  extern template errors::Result<Bytes> Marshal<T>(const T&);              \
  extern template errors::Result<T> Unmarshal<T>(std::span<const std::uint8_t>);
ORV_BUS_RECORDS(ORV_BUS_RECORD)
#undef ORV_BUS_RECORD

}  // namespace orvane::bus::bus
