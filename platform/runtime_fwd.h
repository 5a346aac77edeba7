// Forward declarations for headers that only pass runtime objects around.
#pragma once

namespace zev {

class Runtime;
class BlockingPool;
class Clock;
class ManualClock;
class SystemClock;
class Notify;
class ShutdownSignal;
class AsyncSemaphore;
class SemaphorePermit;
class AsyncMutex;
class AsyncMutexGuard;
struct JoinError;
template <class T>
class JoinHandle;
template <class T>
class WatchCell;
template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;
template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

}  // namespace zev
