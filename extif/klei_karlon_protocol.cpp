/*
 * Answers short text commands and streams capture records to the clients that ask for them.
 * handle_request parses a request, then reads the status document or triggers a capture over HTTP,
 * and replies; StON and StOFF change the set of streaming clients and send nothing on success. One
 * background thread polls the status while that set has members. m_clientsMutex guards changes to
 * the set, m_sending, m_streaming and the thread handle, and no text is sent while it is held. A
 * transport has to call client_gone before it discards a client.
 */
#include "extif/klei_karlon_protocol.h"

#include "extif/klei_karlon_request.h"

#include "utilities/kl_log.h"

#include <chrono>
#include <climits>
#include <curl/curl.h>

namespace {

const char* const kDefaultCaptureUrl = "http://127.0.0.1:80/capture?captureDefinitionName=default";
// Longest field separator of a "d" request.
const size_t kMaxSeparator = 8;

// libcurl's global set-up is not thread-safe; do it once before any handle.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The web server's reply body carries nothing the bridge needs; only its size is logged.
size_t dummy_write_to_log(char*, size_t size, size_t count, void*)
{
    BOOST_LOG_TRIVIAL(debug) << "Capture request answered with " << size * count << " bytes";
    // libcurl takes a smaller count as a write error and aborts the transfer.
    return size * count;
}

std::string get(const boost::property_tree::ptree& tree, const char* path, const char* def)
{
    return tree.get<std::string>(path, def);
}

// Dimensions, unit, weight and barcode as the d command and the stream list them.
std::string captureFields(const boost::property_tree::ptree& tree, const std::string& separator)
{
    // Missing values keep their place through a default, so the columns do not shift: with a comma
    // as separator and no data the text is 0,0,0,in,0,0,oz,, and the last two columns are empty.
    return get(tree, "KLStatus.CapturedData.Dimensions.Length", "0") + separator +
           get(tree, "KLStatus.CapturedData.Dimensions.Width", "0") + separator +
           get(tree, "KLStatus.CapturedData.Dimensions.Height", "0") + separator +
           get(tree, "KLStatus.CapturedData.Dimensions.<xmlattr>.DimUnit", "in") + separator +
           get(tree, "KLStatus.CapturedData.ScaleData.Weight", "0") + separator +
           get(tree, "KLStatus.CapturedData.ScaleData.ScaleFactor", "0") + separator +
           get(tree, "KLStatus.CapturedData.ScaleData.WeightUnit", "oz") + separator +
           get(tree, "KLStatus.CapturedData.ScaleData.DisplayWeight", "") + separator +
           get(tree, "KLStatus.CapturedData.ExternalData.Barcode.TextData", "");
}

}  // namespace

KLEI_karlon_protocol::KLEI_karlon_protocol() : m_captureUrl(kDefaultCaptureUrl)
{
    initCurlOnce();
}

KLEI_karlon_protocol::~KLEI_karlon_protocol()
{
    // The flag is set before the lock is taken, so handle_stream_on_command cannot start another
    // thread once the handle has been moved out. The join happens outside the lock because
    // streamDaemon needs that lock to finish; joining under it would deadlock.
    m_stopStreaming = true;
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        finished = std::move(m_streamThread);
    }
    if (finished.joinable())
        finished.join();
}

char KLEI_karlon_protocol::get_cmd_end()
{
    return '\r';
}

void KLEI_karlon_protocol::setCaptureUrl(const std::string& url)
{
    m_captureUrl = url;
}

bool KLEI_karlon_protocol::sendWhole(const std::string& text, void* client)
{
    // The transport writes each text whole and one at a time per client.
    return sendString(text, client);
}

void KLEI_karlon_protocol::client_gone(void* client)
{
    // Once this returns the stream thread no longer sends to the client: a
    // record under way to it is waited for (the transport bounds each send).
    std::unique_lock<std::mutex> lock(m_clientsMutex);
    // Erasing comes before waiting so that the stream thread's next copy of the set no longer
    // holds this client. This must not be called from the stream thread during a send to the
    // client: only that thread clears m_sending, so the wait would never end.
    m_streamingClients.erase(client);
    m_sent.wait(lock, [&] { return m_sending.count(client) == 0; });
}

bool KLEI_karlon_protocol::keepsClient(void* client)
{
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    return m_streamingClients.count(client) > 0;
}

bool KLEI_karlon_protocol::handle_request(std::string request, void* client)
{
    KLEI_karlon_request parts;
    if (!KLEI_parseKarlonRequest(request, parts))
        return handle_invalid_command(request, client);

    const std::string& command = parts.command;
    // A separator is a few characters; a long one would only multiply the reply.
    if (parts.separator.size() > kMaxSeparator)
        return handle_invalid_command(request, client);
    const std::string separator = parts.separator.empty() ? "," : parts.separator;
    int wait = 0;
    // The length is tested first so that std::stoll does not meet a number too long for it:
    // 2147483647 is accepted, 2147483648 is refused, and eleven digits are refused even with
    // leading zeros.
    if (!parts.digits.empty()) {
        // A wait time beyond a signed 32-bit value is no valid request.
        if (parts.digits.size() > 10 || std::stoll(parts.digits) > INT_MAX)
            return handle_invalid_command(request, client);
        wait = static_cast<int>(std::stoll(parts.digits));
    }

    if (command == "d") {
        const auto tree = getStatusTree(wait, "REMOVE");
        if (tree.empty())
            return false;
        const std::string reply =
            get(tree, "KLStatus.<xmlattr>.CaptureId", "0") + separator + captureFields(tree, separator) + "\r\n";
        return sendWhole(reply, client);
    }
    if (command == "D") {
        const auto tree = getStatusTree(wait, "REMOVE");
        // Unlike d, which sends nothing in this case, D still answers with a line, yet returns
        // false.
        if (tree.empty()) {
            sendWhole("0 x 0 x 0 m\r\n", client);
            return false;
        }
        const std::string reply = get(tree, "KLStatus.CapturedData.Dimensions.Length", "0") + " x " +
                                  get(tree, "KLStatus.CapturedData.Dimensions.Width", "0") + " x " +
                                  get(tree, "KLStatus.CapturedData.Dimensions.Height", "0") + " " +
                                  get(tree, "KLStatus.CapturedData.Dimensions.<xmlattr>.DimUnit", "in") + " " +
                                  get(tree, "KLStatus.CapturedData.ScaleData.DisplayWeight", "") + "\r\n";
        return sendWhole(reply, client);
    }
    if (command == "R") {
        const auto tree = getStatusTree(wait, "REMOVE");
        return sendWhole(get(tree, "KLStatus.<xmlattr>.Status", "STOPPED") + "\r\n", client);
    }
    if (command == "C") {
        if (!triggerCapture()) {
            sendWhole("ERROR\r\n", client);
            return false;
        }
        // Both results are dropped, so OK tells the client that the web server accepted the
        // capture, not that a measurement followed.
        if (wait > 0) {
            getStatusTree(wait, "DIMENSIONING");
            getStatusTree(wait, "REMOVE");
        }
        return sendWhole("OK\r\n", client);
    }
    if (command == "StON")
        return handle_stream_on_command(client);
    if (command == "StOFF") {
        // The stream thread is not stopped here; it ends by itself once it finds the set empty.
        // The result is false when the client was not streaming.
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        return m_streamingClients.erase(client) > 0;
    }
    return handle_invalid_command(request, client);
}

bool KLEI_karlon_protocol::handle_invalid_command(std::string, void* client)
{
    return sendWhole("?\r\n", client);
}

bool KLEI_karlon_protocol::triggerCapture()
{
    CURL* curl = curl_easy_init();
    if (!curl) {
        BOOST_LOG_TRIVIAL(error) << "curl_easy_init() failed";
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_URL, m_captureUrl.c_str());
    // Redirects are not followed, so a 3xx answer counts as a failure in the status check below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, dummy_write_to_log);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);

    bool ok = true;
    const CURLcode res = curl_easy_perform(curl);
    if (res != CURLE_OK) {
        BOOST_LOG_TRIVIAL(error) << "curl_easy_perform() failed: " << curl_easy_strerror(res);
        ok = false;
    } else {
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        // curl_easy_perform also reports success for an HTTP error such as 404, so the status
        // needs its own check.
        if (code < 200 || code > 299) {
            BOOST_LOG_TRIVIAL(error) << "Capture request was answered with HTTP status " << code;
            ok = false;
        }
    }
    curl_easy_cleanup(curl);
    return ok;
}

bool KLEI_karlon_protocol::handle_stream_on_command(void* client)
{
    {
        std::lock_guard<std::mutex> lock(m_clientsMutex);
        // The client joins the set before m_streaming is read. streamDaemon tests the set and
        // clears the flag under the same lock, so it either sees the new client or has already
        // given up, and then a new thread is started.
        m_streamingClients.insert(client);
        if (m_streaming)
            return true;
        if (!m_stopStreaming) {
            // The previous stream thread has left its loop (the flag is cleared
            // under this lock as its last step), so the join is immediate.
            if (m_streamThread.joinable())
                m_streamThread.join();
            try {
                m_streaming = true;
                m_streamThread = std::thread(&KLEI_karlon_protocol::streamDaemon, this);
                return true;
            } catch (const std::exception& e) {
                m_streaming = false;
                BOOST_LOG_TRIVIAL(error) << "Failed to start the stream thread: " << e.what();
            }
        }
    }
    sendWhole("ERROR\r\n", client);
    return false;
}

void KLEI_karlon_protocol::streamDaemon()
{
    // These belong to the thread, not to a client: one that joins a running stream gets no record
    // of the present state and waits for the next change or error.
    std::string lastStatus;
    std::string lastCaptureId;
    while (!m_stopStreaming) {
        {
            std::lock_guard<std::mutex> lock(m_clientsMutex);
            if (m_streamingClients.empty()) {
                m_streaming = false;
                return;
            }
        }
        const auto tree = getStatusTree(0, "REMOVE");
        std::string record;
        if (tree.empty()) {
            record = "ERROR\r\n";
        } else {
            const std::string status = get(tree, "KLStatus.<xmlattr>.Status", "");
            const std::string captureId = get(tree, "KLStatus.<xmlattr>.CaptureId", "0");
            // Only the status and the capture id count as a change: going from id 41 to 42 sends a
            // record, while a different weight under the same id and status does not.
            if (status != lastStatus || captureId != lastCaptureId) {
                lastStatus = status;
                lastCaptureId = captureId;
                record = status + "," + captureId + "," + captureFields(tree, ",") + "\r\n";
            }
        }
        if (!record.empty()) {
            // Sent outside the set's lock, so a client that does not read
            // holds up neither requests nor StON and StOFF; client_gone waits
            // for the clients in m_sending.
            {
                std::lock_guard<std::mutex> lock(m_clientsMutex);
                m_sending = m_streamingClients;
            }
            // Only this thread changes m_sending, so it can be walked without the lock; failed
            // clients are collected here and removed from the shared set under the lock
            // afterwards.
            std::set<void*> failed;
            for (void* client : m_sending)
                if (!sendWhole(record, client))
                    failed.insert(client);
            std::lock_guard<std::mutex> lock(m_clientsMutex);
            for (void* client : failed)
                m_streamingClients.erase(client);
            // Cleared only after the last send, because client_gone takes a client's absence from
            // this set as leave to return.
            m_sending.clear();
            m_sent.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached only through m_stopStreaming; the exit for an empty set clears the flag itself.
    std::lock_guard<std::mutex> lock(m_clientsMutex);
    m_streaming = false;
}
