// Reference server for bench/http_bench.sh: plain Go net/http serving the
// same two routes as the benchmark drives on fernlathe, with equal work per
// request: a request id, one "http request" text record per request appended
// to a log file, the session-cookie gate, and the same JSON bodies.
package main

import (
	"bufio"
	"crypto/rand"
	"crypto/subtle"
	"encoding/hex"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"
)

type logFile struct {
	mu sync.Mutex
	w  *bufio.Writer
	f  *os.File
}

func (l *logFile) record(method, path string, status int, d time.Duration, ip, id string) {
	line := fmt.Sprintf("time=%s level=INFO msg=\"http request\" method=%s path=%s status=%d duration=%s ip=%s trace_id=%s\n",
		time.Now().Format("2006-01-02T15:04:05.000Z07:00"), method, path, status, d, ip, id)
	l.mu.Lock()
	// Unbuffered: one write per record. (fernlathe hands its records to a
	// log-writer thread that writes them in batches.)
	l.f.WriteString(line)
	l.mu.Unlock()
}

// What /api/roots answers: the client limits of a default configuration.
type clientLimits struct {
	Roots                  []string `json:"roots"`
	UploadMaxSizeMB        int      `json:"uploadMaxSizeMB"`
	UploadMaxFiles         int      `json:"uploadMaxFiles"`
	ChatInitialMessages    int      `json:"chatInitialMessages"`
	ChatPageSize           int      `json:"chatPageSize"`
	ChatSessionPageSize    int      `json:"chatSessionPageSize"`
	SessionMaxCount        int      `json:"sessionMaxCount"`
	RecentProjectsMaxCount int      `json:"recentProjectsMaxCount"`
}

var (
	settingsMu sync.RWMutex
	settings   = clientLimits{[]string{"/"}, 100, 20, 20, 20, 10, 10, 10}
)

type recorder struct {
	http.ResponseWriter
	status int
}

func (r *recorder) WriteHeader(code int) {
	r.status = code
	r.ResponseWriter.WriteHeader(code)
}

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	logPath := flag.String("log", "refserver.log", "request log file")
	cookie := flag.String("cookie", "", "session cookie as name=value")
	flag.Parse()

	f, err := os.OpenFile(*logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0644)
	if err != nil {
		panic(err)
	}
	lf := &logFile{f: f}
	name, value, _ := strings.Cut(*cookie, "=")

	mux := http.NewServeMux()
	mux.HandleFunc("/api/health", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.WriteHeader(200)
		w.Write([]byte("{\"app\":\"fernlathe\",\"version\":\"bench\"}\n"))
	})
	mux.HandleFunc("/api/roots", func(w http.ResponseWriter, r *http.Request) {
		c, err := r.Cookie(name)
		w.Header().Set("Content-Type", "application/json")
		if err != nil || subtle.ConstantTimeCompare([]byte(c.Value), []byte(value)) != 1 {
			w.WriteHeader(401)
			w.Write([]byte("{\"error\":\"unauthorized\",\"code\":401}\n"))
			return
		}
		// The same answer as fernlathe's: the settings read under their
		// lock, encoded with HTML-safe escaping.
		settingsMu.RLock()
		l := settings
		l.Roots = append([]string(nil), settings.Roots...)
		settingsMu.RUnlock()
		b, err := json.Marshal(l)
		if err != nil {
			w.WriteHeader(500)
			return
		}
		w.WriteHeader(200)
		w.Write(append(b, '\n'))
	})
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		start := time.Now()
		var b [8]byte
		rand.Read(b[:])
		id := hex.EncodeToString(b[:])
		w.Header().Set("X-Request-ID", id)
		rec := &recorder{ResponseWriter: w, status: 200}
		mux.ServeHTTP(rec, r)
		lf.record(r.Method, r.URL.Path, rec.status, time.Since(start), r.RemoteAddr, id)
	})

	ln, err := net.Listen("tcp", *addr)
	if err != nil {
		panic(err)
	}
	fmt.Println(ln.Addr().String())
	srv := &http.Server{Handler: handler, ReadHeaderTimeout: 10 * time.Second, IdleTimeout: 120 * time.Second}
	srv.Serve(ln)
}
