#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zorva
{
    class ScannerSession;

    /** The calls under way in one ScanPool or OutOfProcessScanner: what its cancel() stops and
        what its destructor waits for.

        A call is listed by a Scope on the calling thread's stack, so that however the call ends,
        by returning or by an exception going through it (a listener's, say), it is listed no
        more once its frame is gone. The sessions a call drives alone (a ScanPool's) are listed with
        it, by a CallSession, so that a cancel kills their scanners at once; sessions shared between
        calls (an OutOfProcessScanner's) are not, since a session's cancel lasts, and such a call
        watches its flag instead.

        Thread-safe: calls begin and end, and cancel() comes, on any threads.
    */
    class ScanCalls
    {
    public:
        /** onCancel, if given, is called after each cancel, outside the lock: e.g. to wake the calls
            that wait for a scanner. */
        explicit ScanCalls (std::function<void()> onCancel = {});

        /** The calls must have ended (see cancelAndWait()). */
        ~ScanCalls();

        /** One call: its flag, which all it runs watches, and its own sessions. */
        class Call
        {
        public:
            bool isCancelled() const noexcept { return cancelled.load(); }

            /** For the shouldStop of what the call runs. */
            std::function<bool()> shouldStop() const
            {
                return [this] { return isCancelled(); };
            }

        private:
            friend class ScanCalls;
            std::atomic<bool> cancelled { false };
            std::vector<ScannerSession*> sessions;   // guarded by the owner's lock
        };

        /** Lists a call for as long as it exists. One that begins once the owner is being destroyed
            (cancelAndWait()) is not listed and is cancelled from the start: it must return at once. */
        class Scope : public Call
        {
        public:
            explicit Scope (ScanCalls& owner);
            ~Scope();

        private:
            ScanCalls& calls;
            bool listed = false;

            JUCE_DECLARE_NON_COPYABLE (Scope)
        };

        /** A session of one call's own, listed with the call for as long as this exists, so that
            cancel() reaches its scanner; destroyed with it. When an exception ends the call, the
            session is cancelled before it goes (its scanner killed: nobody waits for its results). */
        class CallSession
        {
        public:
            CallSession (ScanCalls& owner, Call& call, std::unique_ptr<ScannerSession> session);
            ~CallSession();

            ScannerSession& get() const noexcept { return *session; }

        private:
            ScanCalls& calls;
            Call& call;
            std::unique_ptr<ScannerSession> session;
            const int exceptionsAtStart;

            JUCE_DECLARE_NON_COPYABLE (CallSession)
        };

        /** Cancels the calls under way now: their flags, and their own sessions' scanners. */
        void cancel();

        /** Cancels one call, e.g. when one of its threads failed and the rest should stop. */
        void cancel (Call& call);

        /** Cancels the calls under way and waits until all have ended; every call that begins
            afterwards is cancelled from the start. For the owner's destructor. */
        void cancelAndWait();

    private:
        void cancelLocked (Call&);
        void notifyCancelled();

        const std::function<void()> onCancel;

        std::mutex lock;                       // guards the members below and each call's sessions
        std::condition_variable callEnded;     // a call left `calls`
        std::vector<Call*> calls;
        bool closing = false;

        JUCE_DECLARE_NON_COPYABLE (ScanCalls)
    };
}
