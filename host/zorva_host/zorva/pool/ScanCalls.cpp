/*
 * Keeps a list of running calls and their sessions under one lock, so that a cancel from another
 * thread reaches both. Scope and CallSession add themselves on construction and remove themselves
 * on destruction; cancelling sets flags and cancels sessions under the lock, then runs onCancel
 * outside it. cancelAndWait() also closes the list to new calls and sleeps until it is empty.
 */
#include <zorva/pool/ScanCalls.h>
#include <zorva/scanning/ScannerSession.h>

#include <algorithm>
#include <exception>

namespace zorva
{
    ScanCalls::ScanCalls (std::function<void()> onCancelled)
        : onCancel (std::move (onCancelled))
    {
    }

    ScanCalls::~ScanCalls()
    {
        jassert (calls.empty());
    }

    ScanCalls::Scope::Scope (ScanCalls& owner)
        : calls (owner)
    {
        // closing is read under the lock that cancelAndWait() sets it under, so a call is either
        // listed and waited for, or cancelled from the start.
        const std::lock_guard<std::mutex> sl (calls.lock);
        listed = ! calls.closing;

        if (listed)
            calls.calls.push_back (this);
        else
            cancelled = true;
    }

    ScanCalls::Scope::~Scope()
    {
        if (! listed)
            return;

        // Notified under the lock: once it is let go, a destructor waiting for this may free the owner.
        const std::lock_guard<std::mutex> sl (calls.lock);
        calls.calls.erase (std::find (calls.calls.begin(), calls.calls.end(), this));
        calls.callEnded.notify_all();
    }

    ScanCalls::CallSession::CallSession (ScanCalls& owner, Call& c, std::unique_ptr<ScannerSession> s)
        : calls (owner), call (c), session (std::move (s)), exceptionsAtStart (std::uncaught_exceptions())
    {
        const std::lock_guard<std::mutex> sl (calls.lock);
        call.sessions.push_back (session.get());

        // A cancel that came before this session was listed has not reached it.
        if (call.isCancelled())
            session->cancel();
    }

    ScanCalls::CallSession::~CallSession()
    {
        // Compared with the count at construction, not with 0: a session made while one exception
        // is already unwinding (1) and ending normally sees 1 > 1, and is not cancelled.
        if (std::uncaught_exceptions() > exceptionsAtStart)
            session->cancel();

        {
            const std::lock_guard<std::mutex> sl (calls.lock);
            call.sessions.erase (std::find (call.sessions.begin(), call.sessions.end(), session.get()));
        }

        // Only after unlisting, so that no cancel meets a destroyed session, and outside the lock,
        // so that its teardown holds up no other call.
        session.reset();
    }

    void ScanCalls::cancel()
    {
        {
            const std::lock_guard<std::mutex> sl (lock);

            for (auto* call : calls)
                cancelLocked (*call);
        }

        notifyCancelled();
    }

    void ScanCalls::cancel (Call& call)
    {
        {
            const std::lock_guard<std::mutex> sl (lock);
            cancelLocked (call);
        }

        notifyCancelled();
    }

    void ScanCalls::cancelAndWait()
    {
        {
            std::unique_lock<std::mutex> sl (lock);
            closing = true;

            for (auto* call : calls)
                cancelLocked (*call);
        }

        notifyCancelled();

        std::unique_lock<std::mutex> sl (lock);
        // The predicate is tested before sleeping, so calls that ended while the lock was free are
        // not missed.
        callEnded.wait (sl, [this] { return calls.empty(); });
    }

    void ScanCalls::cancelLocked (Call& call)
    {
        // Set before the sessions are cancelled, so that a call whose scan is cut short finds its
        // flag already true.
        call.cancelled = true;

        for (auto* session : call.sessions)
            session->cancel();
    }

    void ScanCalls::notifyCancelled()
    {
        if (onCancel)
            onCancel();
    }
}
