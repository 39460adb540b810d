// The VST 2 plug-in record and the calls the host makes through it, laid out
// as plug-ins compiled for 64-bit Linux expect.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plugins::vst2 {

struct AEffect;
using HostCallback = intptr_t (*)(AEffect*, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
using DispatcherProc = intptr_t (*)(AEffect*, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
using ProcessProc = void (*)(AEffect*, float** inputs, float** outputs, int32_t frames);
using SetParameterProc = void (*)(AEffect*, int32_t index, float value);
using GetParameterProc = float (*)(AEffect*, int32_t index);
using EntryProc = AEffect* (*)(HostCallback);

struct AEffect {
  int32_t magic;
  DispatcherProc dispatcher;
  ProcessProc process;  // deprecated accumulating form: adds into the outputs
  SetParameterProc setParameter;
  GetParameterProc getParameter;
  int32_t numPrograms;
  int32_t numParams;
  int32_t numInputs;
  int32_t numOutputs;
  int32_t flags;
  intptr_t resvd1;
  intptr_t resvd2;
  int32_t initialDelay;
  int32_t realQualities;
  int32_t offQualities;
  float ioRatio;
  void* object;
  void* user;
  int32_t uniqueID;
  int32_t version;
  ProcessProc processReplacing;
  void* processDoubleReplacing;
  char future[56];
};

static_assert(sizeof(AEffect) == 192);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, processReplacing) == 120);

inline constexpr int32_t kMagic = ('V' << 24) | ('s' << 16) | ('t' << 8) | 'P';

enum Opcode : int32_t {
  effOpen = 0,
  effClose = 1,
  effGetParamLabel = 6,
  effGetParamName = 8,
  effSetSampleRate = 10,
  effSetBlockSize = 11,
  effMainsChanged = 12,
  effEditGetRect = 13,
  effEditOpen = 14,
  effEditClose = 15,
  effEditIdle = 19,
  effStartProcess = 71,
  effStopProcess = 72,
};

// `flags` of the record: it has an editor of its own.
inline constexpr int32_t effFlagsHasEditor = 1 << 0;

// What a plug-in asks of its host.
enum HostOpcode : int32_t {
  audioMasterAutomate = 0,  // index: parameter, opt: its new value
  audioMasterVersion = 1,
  audioMasterCurrentId = 2,
  audioMasterIdle = 3,
  audioMasterGetTime = 7,
  audioMasterIOChanged = 13,
  audioMasterSizeWindow = 15,  // index: width, value: height
  audioMasterGetSampleRate = 16,
  audioMasterGetBlockSize = 17,
  audioMasterGetCurrentProcessLevel = 23,
  audioMasterGetAutomationState = 24,
  audioMasterGetVendorString = 32,
  audioMasterGetProductString = 33,
  audioMasterGetVendorVersion = 34,
  audioMasterCanDo = 37,
  audioMasterGetLanguage = 38,
  audioMasterUpdateDisplay = 42,
  audioMasterBeginEdit = 43,
  audioMasterEndEdit = 44,
};

// The editor's rectangle (effEditGetRect), in pixels.
struct ERect {
  int16_t top, left, bottom, right;
};

// What audioMasterGetTime answers.
struct VstTimeInfo {
  double samplePos, sampleRate, nanoSeconds, ppqPos, tempo, barStartPos, cycleStartPos, cycleEndPos;
  int32_t timeSigNumerator, timeSigDenominator, smpteOffset, smpteFrameRate, samplesToNextClock, flags;
};
static_assert(sizeof(VstTimeInfo) == 88);
inline constexpr int32_t kVstTransportPlaying = 1 << 1;
inline constexpr int32_t kVstPpqPosValid = 1 << 9;
inline constexpr int32_t kVstTempoValid = 1 << 10;
inline constexpr int32_t kVstTimeSigValid = 1 << 13;

}  // namespace plugins::vst2
