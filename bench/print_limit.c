/* The scheduler's own time for a label: what no client of it can beat. Each connection is
 * opened once, before the clock starts, and held; each job is one IPP Print-Job carrying the
 * document from memory, as the agent sends a label. The scheduler is the one CUPS_SERVER
 * names.
 *
 *   print_limit QUEUE CONNECTIONS DIR
 *       prints every file DIR/c<C>-<N>.pdf on QUEUE: connection C sends its files in the
 *       order of N, one at a time; prints "labels=.. seconds=.. rate=.. p50_ms=.. p99_ms=..
 *       errors=..", each time taken from a request's first byte to its reply.
 */
#include <cups/cups.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef struct {
  char *bytes;
  size_t size;
  char name[64];
} label_t;

typedef struct {
  const char *queue;
  http_t *http;
  label_t *labels;
  int count;
  double *times; /* milliseconds, one per label */
  int errors;
} connection_t;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int read_label(const char *path, label_t *label) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return 0;
  fseek(f, 0, SEEK_END);
  label->size = (size_t)ftell(f);
  fseek(f, 0, SEEK_SET);
  label->bytes = malloc(label->size ? label->size : 1);
  const int ok = fread(label->bytes, 1, label->size, f) == label->size;
  fclose(f);
  return ok;
}

static int print_job(http_t *http, const char *queue, const label_t *label) {
  char uri[HTTP_MAX_URI], resource[256];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", NULL, "localhost", ippPort(),
                   "/printers/%s", queue);
  snprintf(resource, sizeof resource, "/printers/%s", queue);
  ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", NULL, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", NULL, cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", NULL, label->name);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", NULL,
               CUPS_FORMAT_AUTO);
  int job = 0;
  http_status_t status = cupsSendRequest(http, request, resource, ippLength(request) + label->size);
  if (status == HTTP_STATUS_CONTINUE) {
    status = cupsWriteRequestData(http, label->bytes, label->size);
  }
  if (status == HTTP_STATUS_CONTINUE || status == HTTP_STATUS_OK) {
    ipp_t *response = cupsGetResponse(http, resource);
    ipp_attribute_t *id = response ? ippFindAttribute(response, "job-id", IPP_TAG_INTEGER) : NULL;
    if (id != NULL && cupsLastError() < IPP_STATUS_REDIRECTION_OTHER_SITE)
      job = ippGetInteger(id, 0);
    ippDelete(response);
  }
  ippDelete(request);
  return job;
}

static void *run(void *arg) {
  connection_t *c = arg;
  for (int i = 0; i < c->count; ++i) {
    const double start = now_ms();
    if (print_job(c->http, c->queue, &c->labels[i]) <= 0 && c->errors++ == 0) {
      fprintf(stderr, "print failed: %s\n", cupsLastErrorString());
    }
    c->times[i] = now_ms() - start;
  }
  return NULL;
}

static int by_value(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: print_limit QUEUE CONNECTIONS DIR\n");
    return 2;
  }
  const char *queue = argv[1];
  const int connections = atoi(argv[2]);
  if (connections < 1 || connections > 64) return 2;
  connection_t *all = calloc((size_t)connections, sizeof *all);
  int total = 0;
  for (int c = 0; c < connections; ++c) {
    all[c].queue = queue;
    all[c].labels = calloc(1000, sizeof(label_t));
    for (int n = 0; n < 1000; ++n) {
      char path[4096];
      snprintf(path, sizeof path, "%s/c%d-%d.pdf", argv[3], c, n);
      if (!read_label(path, &all[c].labels[n])) break;
      snprintf(all[c].labels[n].name, sizeof all[c].labels[n].name, "c%d-%d.pdf", c, n);
      all[c].count = n + 1;
    }
    all[c].times = calloc((size_t)all[c].count + 1, sizeof(double));
    total += all[c].count;
    all[c].http =
        httpConnect2(cupsServer(), ippPort(), NULL, AF_UNSPEC, cupsEncryption(), 1, 30000, NULL);
    if (all[c].http == NULL) {
      fprintf(stderr, "cannot connect to %s\n", cupsServer());
      return 1;
    }
  }
  if (total == 0) return 2;

  const double start = now_ms();
  pthread_t *threads = calloc((size_t)connections, sizeof *threads);
  for (int c = 1; c < connections; ++c) pthread_create(&threads[c], NULL, run, &all[c]);
  run(&all[0]);
  for (int c = 1; c < connections; ++c) pthread_join(threads[c], NULL);
  const double seconds = (now_ms() - start) / 1e3;

  double *times = calloc((size_t)total, sizeof(double));
  int k = 0, errors = 0;
  for (int c = 0; c < connections; ++c) {
    for (int i = 0; i < all[c].count; ++i) times[k++] = all[c].times[i];
    errors += all[c].errors;
    httpClose(all[c].http);
  }
  qsort(times, (size_t)total, sizeof(double), by_value);
  int p99 = (int)(0.99 * total);
  if (p99 >= total) p99 = total - 1;
  printf("labels=%d seconds=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f errors=%d\n", total, seconds,
         total / seconds, times[total / 2], times[p99], errors);
  return errors == 0 ? 0 : 1;
}
