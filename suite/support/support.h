#pragma once
// Support tickets and error reports sent to the maker's remote service.
//
// A ticket is kept in data/zarvik_tickets.json (newest first) whether or not
// the service took it, and an undelivered one is sent again by every
// background pass until the service takes it. Each stored ticket carries the
// payload sent to the service, "ticketRef" (the service's reference, or the
// local "TCK-LOCAL-hhnnss" one), "synced" (delivered), "createdAt"
// ("yyyy-mm-dd hh:nn") and "localId", an id of this installation's own that
// no other ticket has: local references repeat within a second, so delivery
// is recorded by "localId", never by reference. Error reports are sent once
// and not kept.
//
// Delivered means the service answered with a status below 400 and, on the
// first submission, with a JSON object whose "ok" is true; on a resend, with
// any non-empty answer. Remote calls are never made under the manager lock.
#include <cstddef>

#include "jobs/worker_pool.h"
#include "net/router.h"
#include "suite/core/data_files.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::support {

inline constexpr const char* kTicketPath = "/api/suite/support-ticket";
inline constexpr const char* kErrorReportPath = "/api/suite/error-report";

inline constexpr const char* kNameAndMessageRequired = "Please enter your name and describe how we can help.";
inline constexpr const char* kContactRequired = "Please include your email or WhatsApp phone so we can reply.";

// Far beyond any real request, so the tickets file stays small enough for
// every save under the manager lock to be quick.
inline constexpr std::size_t kMaxTicketFieldBytes = 4096;        // name, e-mail, phone, subject
inline constexpr std::size_t kMaxTicketMessageBytes = 64 << 10;  // the message
// Tickets kept: past this, the oldest delivered ones go; undelivered ones are
// never dropped, so a new ticket is refused while this many wait.
inline constexpr std::size_t kMaxStoredTickets = 500;
inline constexpr const char* kTicketTooLong =
    "Your request is too long: keep the message under 64 KB and each contact detail under 4 KB.";
inline constexpr const char* kTooManyWaiting =
    "Too many support requests are waiting to be sent. Connect this computer to the internet and try again later.";

// The support-ticket operation on a request object with "name", "email",
// "phone", "subject" and "message" (each trimmed; absent or not text counts as
// empty). Answers {"ok":false,"error":...} with one of the two messages above
// when a required value is missing, kTicketTooLong past the size limits and
// kTooManyWaiting when kMaxStoredTickets undelivered tickets wait (nothing is
// sent or stored in these cases), else sends the
// ticket, stores it and answers {"ok":true,"synced":...,"ticketRef":...}.
// Blocks for up to the outbound time limit; throws base::TFailure when the
// tickets file cannot be written.
Json SubmitTicket(TZarvikManager& manager, const Json& request);

// Sends every stored ticket whose "synced" is not true again, in file order,
// and marks those the service took as delivered. The marks are merged into
// the file as it is when the calls are done, so tickets stored meanwhile are
// kept. Stops early when `stop` is requested or a call gets no answer at all
// (the rest wait for the next pass).
void ResyncTickets(TZarvikManager& manager, const jobs::TCancelToken& stop);

// Sends an error report built from "section" (default "workspace"),
// "error_message" (default "Unexpected display issue"), "error_stack", "url"
// and "user_agent"; answers {"ok":true,"sent":...,"message":...}.
Json SendErrorReport(TZarvikManager& manager, const Json& request);

// POST /api/zarvik/support-ticket and POST /api/zarvik/error-report (suite
// stage, no lock, lenient body), and ResyncTickets as the manager's ticket
// resync step. `manager` must outlive the server.
void RegisterSupport(net::TRouter& router, TZarvikManager& manager);

}  // namespace apotrax::suite::support
