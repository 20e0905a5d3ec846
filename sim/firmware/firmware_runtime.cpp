// Runtime services: variables with UEFI semantics and store limits, the scenario clock and
// ResetSystem (ConvertPointer is with the end of boot services, in firmware_exit.cpp).
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "sim/firmware/firmware_internal.h"
#include "sim/firmware/known_guids.h"
#include "sim/scenario/input_files.h"

namespace sim {

namespace {

// Longest variable name accepted, in characters; a name with no terminator within it is
// refused rather than read further.
constexpr size_t kMaxNameChars = kMaxVariableNameChars;
// ResetSystemImpl keeps at most this many bytes of the caller's reset data; longer data is cut,
// not refused.
constexpr size_t kMaxResetData = 64 * 1024;

// QueryVariableInfoImpl refuses a query that has none of these three bits. Unlike
// kAccessAttributes the mask includes non-volatile, so non-volatile alone passes there, while in a
// write it means deletion.
constexpr uint32_t kAccessBits =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// A hardware-error record needs all four bits together, so the checks compare the masked value
// with the whole mask instead of testing for any one bit.
constexpr uint32_t kHwErrBits = kAccessBits | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
// UEFI's access attributes: a write with neither deletes the variable (non-volatile alone
// gives no access).
constexpr uint32_t kAccessAttributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Append write (0x40) is the highest bit accepted; 0x80 or anything above it makes CheckAttributes
// refuse the call.
constexpr uint32_t kKnownVariableBits = 0x7F;
constexpr uint32_t kAuthenticatedBits =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

bool IsHwErr(uint32_t attributes) {
  return (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0;
}

// Attribute checks shared by SetVariable and QueryVariableInfo.
EFI_STATUS CheckAttributes(uint32_t attributes) {
  // The order of the checks decides the status: an unknown bit or a bad combination is an invalid
  // parameter even when an authenticated bit is set as well.
  if ((attributes & ~kKnownVariableBits) != 0) return EFI_INVALID_PARAMETER;
  // Runtime access requires boot-service access: 0x4 and 0x5 are refused, 0x6 and 0x7 pass.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
      (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;
  // SetVariableImpl has already refused this combination through HardwareErrorRecordRefusal; the
  // line matters for QueryVariableInfoImpl, which does not call that function.
  if (IsHwErr(attributes) && (attributes & kHwErrBits) != kHwErrBits) return EFI_INVALID_PARAMETER;
  // Authenticated variables need signature checks this store does not make.
  if ((attributes & kAuthenticatedBits) != 0) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day comes last in its year. January and February
  // therefore belong to the year before: 1970-01-01 is worked out in 1969.
  y -= m <= 2;
  // An era is 400 years. Subtracting 399 makes the division round down for negative years: year -1
  // falls in era -1, where plain division would give 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + int64_t(doe) - 719468;
}

// Undoes DaysFromCivil step by step, with the same March-based year and 400-year eras; a change to
// one must be mirrored in the other.
void CivilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The leap days are taken out before dividing by 365, or the last day of a leap year would spill
  // into the next one. Day 1460 gives 1459 / 365 = 3, still the fourth year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil: day 306 gives 1532 / 153 = 10, which is January,
  // and the next line gives 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

}  // namespace

// ---- Variables --------------------------------------------------------------------------

uint64_t VariableStoredSize(const std::u16string &name, size_t dataSize) {
  // What a variable costs against the limits: its name with the terminator, two bytes a character,
  // plus its data. A name of 4 characters with 10 bytes of data counts as 20.
  return (name.size() + 1) * sizeof(CHAR16) + dataSize;
}

// Null means there is no objection, which is also the answer for attributes without the record
// bit. SetVariableImpl looks only at whether the result is null.
const char *HardwareErrorRecordRefusal(const std::u16string &name, const EFI_GUID &guid,
                                       uint32_t attributes) {
  if (!IsHwErr(attributes)) return nullptr;
  if ((attributes & kHwErrBits) != kHwErrBits)
    return "a hardware-error record (8) is also NV, BS and RT (attributes 0xF)";
  if (!GuidEqual(guid, KnownGuidOf("EFI_HARDWARE_ERROR_VARIABLE")))
    return "a hardware-error record (8) has the vendor GUID EFI_HARDWARE_ERROR_VARIABLE, "
           "414E6BDD-E47B-47CC-B244-BB61020CF516";
  // Searching backwards from position 0 can match only at the start, so this is a case-sensitive
  // prefix test; the bare prefix passes too.
  if (name.rfind(u"HwErrRec", 0) != 0)
    return "a hardware-error record (8) has a name that begins with \"HwErrRec\"";
  return nullptr;
}

// The pointer leads into variables_ and is good only until that vector grows or loses an element.
// Visibility after ExitBootServices is not considered here; GetVariableImpl applies VisibleNow
// itself.
Variable *Firmware::FindVariableMutable(const std::u16string &name, const EFI_GUID &guid) {
  for (auto &variable : variables_)
    if (variable.Name == name && GuidEqual(variable.Guid, guid)) return &variable;
  return nullptr;
}

// Returns a copy, so the result survives later changes to the store.
std::optional<Variable> Firmware::FindVariable(const std::u16string &name,
                                               const EFI_GUID &guid) const {
  for (const auto &variable : variables_)
    if (variable.Name == name && GuidEqual(variable.Guid, guid)) return variable;
  return std::nullopt;
}

// Puts a variable in place without the attribute checks, size limits and write log of
// SetVariableImpl. An existing one is overwritten where it stands and so keeps its place in the
// enumeration.
void Firmware::PresetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                              std::vector<uint8_t> data) {
  if (Variable *existing = FindVariableMutable(name, guid)) {
    existing->Attributes = attributes;
    existing->Data = std::move(data);
    return;
  }
  variables_.push_back(Variable{name, guid, attributes, std::move(data)});
}

// Ordinary variables and hardware-error records share one vector but have separate budgets; the
// attribute decides which budget a variable counts against.
uint64_t Firmware::StoreUsed(bool hwErr) const {
  uint64_t used = 0;
  for (const auto &variable : variables_)
    if (IsHwErr(variable.Attributes) == hwErr)
      used += VariableStoredSize(variable.Name, variable.Data.size());
  return used;
}

// SetVariableImpl calls this on each of its return paths, so refused writes are recorded along
// with successful ones.
void Firmware::LogVariableWrite(const std::u16string &name, const EFI_GUID &guid,
                                uint32_t attributes, size_t size, bool isDelete,
                                EFI_STATUS status) {
  VariableWrite write;
  Stamp(write);
  write.Name = name;
  write.Guid = guid;
  write.Attributes = attributes;
  write.Size = size;
  write.Delete = isDelete;
  write.Status = status;
  variable_writes_.push_back(std::move(write));
}

// After ExitBootServices only the variables with runtime access exist for the caller.
bool Firmware::VisibleNow(const Variable &variable) const {
  return !BootServicesEnded() || (variable.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Each return goes through done, which files one VariableRead per call, failures included. done
// moves the record away, so nothing may touch read or key afterwards.
EFI_STATUS Firmware::GetVariableImpl(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes,
                                     UINTN *dataSize, void *data) {
  VariableRead read;
  Stamp(read);
  if (guid != nullptr) read.Guid = *guid;
  if (dataSize != nullptr) read.SizeAsked = *dataSize;
  auto done = [&](EFI_STATUS status) {
    read.Status = status;
    variable_reads_.push_back(std::move(read));
    return status;
  };
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return done(EFI_INVALID_PARAMETER);
  // The name is read straight into the record, so a lookup that finds nothing is still logged
  // under the name asked for.
  std::u16string &key = read.Name;
  if (!ReadName(name, kMaxNameChars, key)) return done(EFI_INVALID_PARAMETER);
  if (key.empty()) return done(EFI_NOT_FOUND);
  const Variable *variable = FindVariableMutable(key, *guid);
  // A variable hidden after ExitBootServices gets the same answer as one that does not exist.
  if (variable == nullptr || !VisibleNow(*variable)) return done(EFI_NOT_FOUND);
  UINTN needed = variable->Data.size();
  read.SizeFound = needed;
  // The caller learns the needed size and can retry. Because this comes before the null check on
  // data, a size query with size 0 and no buffer works for a variable that has data.
  if (*dataSize < needed) {
    *dataSize = needed;
    if (attributes != nullptr) *attributes = variable->Attributes;
    return done(EFI_BUFFER_TOO_SMALL);
  }
  // A buffer large enough by its size yet absent is a caller error, as in UEFI.
  if (data == nullptr) return done(EFI_INVALID_PARAMETER);
  if (needed != 0) std::memcpy(data, variable->Data.data(), needed);
  *dataSize = needed;
  if (attributes != nullptr) *attributes = variable->Attributes;
  return done(EFI_SUCCESS);
}

// Walks variables_ in storage order. An empty name starts the walk; otherwise the name and GUID
// must be those of a visible variable, and the next visible one follows it.
EFI_STATUS Firmware::GetNextVariableNameImpl(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The input name must be terminated within the buffer the caller described.
  std::u16string current;
  if (!ReadName(name, std::min<UINTN>(*nameSize / sizeof(CHAR16), kMaxNameChars), current))
    return EFI_INVALID_PARAMETER;
  size_t next = 0;
  if (!current.empty()) {
    size_t i = 0;
    while (i < variables_.size() &&
           !(variables_[i].Name == current && GuidEqual(variables_[i].Guid, *guid)))
      ++i;
    // This is also what a caller gets if the variable it stopped at has since been deleted; it has
    // to start again from the empty name.
    if (i == variables_.size() || !VisibleNow(variables_[i])) return EFI_INVALID_PARAMETER;
    next = i + 1;
  }
  while (next < variables_.size() && !VisibleNow(variables_[next])) ++next;
  if (next >= variables_.size()) return EFI_NOT_FOUND;
  const Variable &variable = variables_[next];
  UINTN needed = (variable.Name.size() + 1) * sizeof(CHAR16);
  // Name and GUID are left untouched, so the caller can repeat the call from the same position
  // with a larger buffer. A name of 4 characters needs 10 bytes.
  if (*nameSize < needed) {
    *nameSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, variable.Name.data(), variable.Name.size() * sizeof(CHAR16));
  name[variable.Name.size()] = 0;
  *nameSize = needed;
  *guid = variable.Guid;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::SetVariableImpl(const CHAR16 *name, const EFI_GUID *guid, uint32_t attributes,
                                     UINTN dataSize, const void *data) {
  std::u16string key;
  bool nameOk = name != nullptr && ReadName(name, kMaxNameChars, key);
  EFI_GUID vendor = guid != nullptr ? *guid : EFI_GUID{};
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  uint32_t stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // No data means deletion unless appending, and so does a write without access attributes, even
  // one that carries data.
  bool isDelete = (dataSize == 0 && !append) || (stored & kAccessAttributes) == 0;
  auto done = [&](EFI_STATUS status) {
    LogVariableWrite(key, vendor, attributes, dataSize, isDelete, status);
    return status;
  };

  if (!nameOk || guid == nullptr || key.empty()) return done(EFI_INVALID_PARAMETER);
  if (dataSize != 0 && data == nullptr) return done(EFI_INVALID_PARAMETER);
  // The hardware-error attribute is checked first, for deletions as for writes.
  if (HardwareErrorRecordRefusal(key, vendor, stored) != nullptr)
    return done(EFI_INVALID_PARAMETER);
  // An attribute the store does not support is an invalid parameter.
  if (IsHwErr(stored) && !variable_limits_.HwErrRecords) return done(EFI_INVALID_PARAMETER);
  // The pointer stays usable below because variables_ is not changed before the step that uses it.
  Variable *existing = FindVariableMutable(key, vendor);

  if (isDelete) {
    if (existing == nullptr) return done(EFI_NOT_FOUND);
    // Deleting with attributes other than the variable's own is refused; attributes 0 always
    // deletes.
    if (stored != 0 && stored != existing->Attributes) return done(EFI_INVALID_PARAMETER);
    // The distance from the start of the vector turns the pointer into the iterator that erase
    // needs.
    variables_.erase(variables_.begin() + (existing - variables_.data()));
    return done(EFI_SUCCESS);
  }

  if (EFI_STATUS status = CheckAttributes(attributes); EFI_ERROR(status)) return done(status);
  // A write cannot change the attributes of an existing variable; it must be deleted and created
  // again. The append bit is left out of the comparison because it is never stored.
  if (existing != nullptr && existing->Attributes != stored) return done(EFI_INVALID_PARAMETER);
  // Appending nothing succeeds without creating a missing variable.
  if (append && dataSize == 0) return done(EFI_SUCCESS);

  bool hwErr = IsHwErr(stored);
  uint64_t maxSize =
      hwErr ? variable_limits_.MaxHwErrVariableSize : variable_limits_.MaxVariableSize;
  uint64_t storage = hwErr ? variable_limits_.HwErrStorage : variable_limits_.TotalStorage;
  size_t newDataSize = dataSize + ((append && existing != nullptr) ? existing->Data.size() : 0);
  uint64_t newSize = VariableStoredSize(key, newDataSize);
  // Over the single-variable limit is an invalid size, as UEFI defines it; a full store is
  // a lack of resources.
  if (newSize > maxSize) return done(EFI_INVALID_PARAMETER);
  // The old version is taken out of the total because newSize replaces it whole. With 60 bytes
  // used, 30 of them by this variable, a new size of 50 is measured as 30 + 50.
  uint64_t used =
      StoreUsed(hwErr) - (existing ? VariableStoredSize(key, existing->Data.size()) : 0);
  if (used + newSize > storage) return done(EFI_OUT_OF_RESOURCES);

  // data is not null from here on: a size of 0 has already returned, as a deletion or as an empty
  // append.
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (existing != nullptr) {
    if (append)
      existing->Data.insert(existing->Data.end(), bytes, bytes + dataSize);
    else
      existing->Data.assign(bytes, bytes + dataSize);
  } else {
    variables_.push_back(
        Variable{key, vendor, stored, std::vector<uint8_t>(bytes, bytes + dataSize)});
  }
  return done(EFI_SUCCESS);
}

EFI_STATUS Firmware::QueryVariableInfoImpl(uint32_t attributes, uint64_t *maxStorage,
                                           uint64_t *remainingStorage, uint64_t *maxSize) {
  if (maxStorage == nullptr || remainingStorage == nullptr || maxSize == nullptr ||
      (attributes & kAccessBits) == 0)
    return EFI_INVALID_PARAMETER;
  // Append write is masked off because it describes a single write, not a kind of storage.
  if (EFI_STATUS status = CheckAttributes(attributes & ~EFI_VARIABLE_APPEND_WRITE);
      EFI_ERROR(status))
    return status;
  bool hwErr = IsHwErr(attributes);
  // SetVariableImpl answers the same lack of support with EFI_INVALID_PARAMETER; the two statuses
  // differ on purpose of the call, so keep them apart.
  if (hwErr && !variable_limits_.HwErrRecords) return EFI_UNSUPPORTED;
  uint64_t storage = hwErr ? variable_limits_.HwErrStorage : variable_limits_.TotalStorage;
  // Variables set by PresetVariable bypass the limits, so usage can exceed the storage; the
  // remainder is then 0 instead of wrapping round.
  uint64_t used = StoreUsed(hwErr);
  *maxStorage = storage;
  *remainingStorage = used >= storage ? 0 : storage - used;
  *maxSize = hwErr ? variable_limits_.MaxHwErrVariableSize : variable_limits_.MaxVariableSize;
  return EFI_SUCCESS;
}

// Returns false when there was no file and true when one was loaded; a failed read throws
// NvramError before variables_ is replaced.
bool Firmware::LoadNvram(const std::string &path) {
  // No file yet is an empty store (the first boot creates it); anything else that cannot be
  // read, or is not a regular file or a pipe, or is larger than any file a store of these
  // limits is written to, is an error.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    variables_.clear();
    return false;
  }
  std::string text, why;
  if (!ReadInputFile(path, size_t(NvramFileLimit(variable_limits_)), text, why))
    throw NvramError(why);
  variables_ = NvramFromText(text, variable_limits_);
  return true;
}

void Firmware::SaveNvram(const std::string &path) const {
  std::string why;
  if (!WriteOutputFile(path, NvramToText(variables_), why)) throw NvramError(why);
}

// ---- Time -------------------------------------------------------------------------------

EFI_STATUS Firmware::GetTimeImpl(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  // Scenario time is the configured base plus the machine's elapsed nanoseconds, so it does not
  // depend on the host's clock.
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_TIME &base = clock_base_;
  int64_t days = DaysFromCivil(base.Year, base.Month, base.Day);
  uint64_t baseNs =
      uint64_t(base.Hour * 3600 + base.Minute * 60 + base.Second) * 1000000000ull + base.Nanosecond;
  // Whole days are split off and added to the date. A base of 23:59:59 and 2 seconds elapsed give
  // 86401 seconds: one day more and 00:00:01.
  uint64_t totalNs = baseNs + machine_.NowNs();
  days += int64_t(totalNs / 86400000000000ull);
  uint64_t inDay = totalNs % 86400000000000ull;
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  uint64_t seconds = inDay / 1000000000ull;
  *time = EFI_TIME{};
  time->Year = uint16_t(year);
  time->Month = uint8_t(month);
  time->Day = uint8_t(day);
  time->Hour = uint8_t(seconds / 3600);
  time->Minute = uint8_t(seconds / 60 % 60);
  time->Second = uint8_t(seconds % 60);
  time->Nanosecond = uint32_t(inDay % 1000000000ull);
  // Time zone and daylight flag are copied from the base; no conversion is applied to the hours.
  time->TimeZone = base.TimeZone;
  time->Daylight = base.Daylight;
  if (capabilities != nullptr) {
    capabilities->Resolution = 1;
    capabilities->Accuracy = 50000000;
    capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

// ---- Reset ------------------------------------------------------------------------------

void Firmware::ResetSystemImpl(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize,
                               const void *data) {
  ResetRecord record;
  record.Type = type;
  record.Status = status;
  if (data != nullptr && dataSize != 0) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    record.Data.assign(bytes, bytes + std::min<UINTN>(dataSize, kMaxResetData));
  }
  // The record must be complete and stored in reset_ before the throw, since control does not come
  // back here.
  Stamp(record, false);
  reset_ = std::move(record);
  throw PlatformReset{type, status};
}

// Ends the run like ResetSystemImpl does: the reason is kept in hold_ first, then BootHeld unwinds
// out of the caller.
void Firmware::HoldBoot(std::string why) {
  HoldRecord record;
  record.Why = std::move(why);
  Stamp(record, false);
  hold_ = std::move(record);
  throw BootHeld{};
}

}  // namespace sim
