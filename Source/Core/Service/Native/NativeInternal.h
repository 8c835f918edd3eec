/*
 * Every subsystem's header at once, for the tests and tools of this repository, which call the
 * library's internals directly. Library sources include only the headers of what they use;
 * hosts use QvServiceNative.h only.
 */
#pragma once

#include "Format.h"
#include "GuestChannel.h"
#include "KernelImage.h"
#include "Log.h"
#include "Platform.h"
#include "QvHypervisor.h"
#include "QvServiceNative.h"
#include "Registry.h"
#include "VmControl.h"
