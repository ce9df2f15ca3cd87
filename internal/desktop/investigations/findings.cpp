/*
 * Turns probe evidence and model findings into what a fleet task shows, and picks the checks that
 * remain to be run. Software evidence is parsed into coverage rows, and investigationOverview
 * reads those rows back from the view, so they must be stored there first; without them it falls
 * back to counting successful evidence. Findings are tested against the same evidence items by ID,
 * device and quoted text. The functions share no state and return new values, leaving their inputs
 * unchanged.
 */
#include "internal/desktop/investigations/findings.h"

#include <string_view>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace quarrix::desktop {
namespace {

constexpr std::string_view kUnverifiedPrefix = "证据不足或引用未通过核对。";
constexpr std::string_view kProbeSchema = "quarrix.software-probe/v1";

// The members of the software probe's record the coverage reads.
struct softwareProbeRecord {
  static constexpr bool kJSONAllowUnknown = true;
  std::string Schema;
  std::string Query;
  std::string Layer;
  std::vector<base::JsonRaw> Rows;
  std::vector<std::string> Coverage;
  std::vector<std::string> Gaps;

  static constexpr auto Fields() {
    using base::J;
    using R = softwareProbeRecord;
    return base::FieldList(J("schema", &R::Schema), J("query", &R::Query),
                           J("layer", &R::Layer), J("rows", &R::Rows),
                           J("coverage", &R::Coverage), J("gaps", &R::Gaps));
  }
};

// An unlisted layer gives an empty name, as an unlisted status does in statusName;
// investigationOverview still prints the row, with that part blank.
std::string_view layerName(std::string_view layer) {
  if (layer == "packages") return "系统包";
  if (layer == "processes") return "运行进程";
  if (layer == "containers") return "容器元数据";
  if (layer == "paths") return "有限目录";
  return "";
}

std::string_view statusName(std::string_view status) {
  if (status == "not_detected_in_scope") return "已检范围未检出";
  if (status == "observed") return "发现匹配元数据（需核对具体软件/版本）";
  if (status == "container_metadata_only") return "仅取得容器元数据，未核验镜像内运行时";
  if (status == "incomplete") return "覆盖不完整";
  if (status == "unknown") return "未取得可核对结果";
  return "";
}

// Case-sensitive substring test: a gap such as "row limit reached" counts as partial, while one
// with none of these words leaves the row's status alone.
bool partialGap(std::string_view gap) {
  for (std::string_view word : {"unavailable", "failed", "limit", "not-readable"}) {
    if (gap.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// A finding is dropped only when its device is not in the task. One that fails the evidence test
// is kept as "unknown" with a prefix, and several findings for one device all stay.
std::vector<FleetFinding> validateFleetFindings(const std::vector<FleetFinding>& findings,
                                                const std::vector<FleetEvidence>& evidence,
                                                const std::vector<FleetReviewDevice>& devices) {
  auto isDevice = [&](const std::string& instance) {
    for (const FleetReviewDevice& d : devices) {
      if (d.Instance == instance) return true;
    }
    return false;
  };
  std::vector<FleetFinding> out;
  std::set<std::string> covered;
  for (const FleetFinding& given : findings) {
    if (!isDevice(given.Instance)) continue;
    FleetFinding f = given;
    f.Question = investigationText(f.Question, kFindingQuestionLimit);
    f.Answer = investigationText(f.Answer, kFindingAnswerLimit);
    // Cutting before the search does no harm: the start of a verbatim passage is still found in
    // the evidence.
    f.Quote = investigationText(f.Quote, kFindingQuoteLimit);
    bool own = false, quoted = false;
    std::vector<std::string> kept;
    for (const std::string& id : f.EvidenceIDs) {
      const FleetEvidence* item = nullptr;
      for (const FleetEvidence& e : evidence) {
        // An empty Instance marks evidence tied to no device, which a finding on whichever device
        // may cite.
        if (e.ID == id && e.OK && (e.Instance == f.Instance || e.Instance.empty())) {
          item = &e;
          break;
        }
      }
      // A cited ID with no usable match is left out of the finding's list.
      if (!item) continue;
      kept.push_back(id);
      own = own || item->Instance == f.Instance;
      // The two tests may be met by different items, for instance a probe of the device and a
      // quote from an advisory. An empty quote is excluded because find would locate it in every
      // text.
      quoted = quoted || (!f.Quote.empty() && item->Text.find(f.Quote) != std::string::npos);
    }
    f.EvidenceIDs = std::move(kept);
    const bool known_status =
        f.Status == "supported" || f.Status == "unknown" || f.Status == "conflicting";
    if (!(known_status && own && quoted)) {
      f.Status = "unknown";
      f.Answer = std::string(kUnverifiedPrefix) + f.Answer;
    }
    covered.insert(f.Instance);
    out.push_back(std::move(f));
  }
  for (const FleetReviewDevice& d : devices) {
    if (covered.contains(d.Instance)) continue;
    // Keeps a device listed twice from getting two placeholders.
    covered.insert(d.Instance);
    out.push_back(FleetFinding{.Instance = d.Instance,
                               .Question = "任务覆盖",
                               .Answer = "模型尚未为该设备提供可核对的结论。",
                               .Status = "unknown",
                               .EvidenceIDs = {},
                               .Quote = ""});
  }
  return out;
}

// Each row starts as "unknown" and changes only if the record is usable; later steps then override
// earlier ones. A containers record with 3 rows and the gap "limit" goes from "observed" to
// "container_metadata_only" to "incomplete", and its detail still gives the 3 items.
std::vector<FleetCoverage> investigationCoverage(const std::vector<FleetEvidence>& evidence) {
  std::vector<FleetCoverage> out;
  for (const FleetEvidence& e : evidence) {
    if (e.Kind != "software") continue;
    FleetCoverage row{.Instance = e.Instance,
                      .Query = e.Query,
                      .Layer = e.Layer,
                      .Status = "unknown",
                      .Detail = "探针未完成或输出不可核对",
                      .EvidenceID = e.ID,
                      .CheckedAt = e.CheckedAt};
    softwareProbeRecord rec;
    // The record must echo the query and layer asked for, so an answer to another check cannot
    // count. An empty coverage list is refused because "not detected" means nothing when no range
    // was checked.
    const bool usable = e.OK && !e.Truncated && base::FromJSON(e.Text, rec) &&
                        rec.Schema == kProbeSchema && rec.Query == e.Query &&
                        rec.Layer == e.Layer && !rec.Coverage.empty();
    if (usable) {
      row.Status = "not_detected_in_scope";
      row.Detail = "已检查 ";
      for (size_t i = 0; i < rec.Coverage.size(); i++) {
        if (i) row.Detail += ", ";
        row.Detail += rec.Coverage[i];
      }
      row.Detail += "，未检出匹配；不代表其他范围不存在。";
      if (!rec.Rows.empty()) {
        row.Status = "observed";
        row.Detail = base::Sprintf("已取得 %d 项%s元数据；版本和部署范围以证据为准。", rec.Rows.size(),
                            rec.Layer);
      }
      if (rec.Layer == "containers") {
        row.Status = "container_metadata_only";
        row.Detail = base::Sprintf("已检查容器元数据（%d 项），镜像内软件和实际运行版本仍待核对。",
                            rec.Rows.size());
      }
      for (const std::string& gap : rec.Gaps) {
        if (!partialGap(gap)) continue;
        row.Status = "incomplete";
        row.Detail += " 部分范围不可读或达到限制。";
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Each software check of the plan gives up to four entries, its own layer being overwritten, and
// other kinds of plan check are skipped. The follow-ups come last, so one that repeats a widened
// check is dropped.
std::vector<fleetInvestigationCheck> investigationSupplement(
    const std::vector<fleetInvestigationCheck>& followups,
    const std::vector<fleetInvestigationCheck>& plan, const std::set<std::string>& attempted) {
  std::vector<fleetInvestigationCheck> out;
  std::set<std::string> included;
  auto add = [&](const fleetInvestigationCheck& c) {
    std::string key = investigationCheckKey(c);
    // The caller's attempted set is only read; repeats within this call are caught by included.
    if (attempted.contains(key) || included.contains(key)) return;
    included.insert(std::move(key));
    out.push_back(c);
  };
  for (const fleetInvestigationCheck& c : plan) {
    if (c.Kind != "software") continue;
    for (const char* layer : {"packages", "processes", "containers", "paths"}) {
      fleetInvestigationCheck wide = c;
      wide.Layer = layer;
      add(wide);
    }
  }
  for (const fleetInvestigationCheck& c : followups) add(c);
  return out;
}

std::string investigationOverview(const FleetReview& view) {
  if (!view.Investigation) return "尚未取得调查证据。";
  const FleetInvestigation& inv = *view.Investigation;
  // A named local, so that devices can refer to it for the rest of the function when the view has
  // no list; the overview then reports 0 devices.
  const std::vector<FleetReviewDevice> none;
  const std::vector<FleetReviewDevice>& devices = view.Devices ? *view.Devices : none;
  std::string out = base::Sprintf("调查范围：%d 台。以下为实际检查观察，不把未检出或无法连接写成安全。\n",
                           devices.size());
  for (const FleetReviewDevice& d : devices) {
    out += "\n" + d.Name + "：";
    bool any = false;
    if (inv.Coverage) {
      for (const FleetCoverage& row : *inv.Coverage) {
        if (row.Instance != d.Instance) continue;
        any = true;
        out += "\n  " + row.Query + " · " + std::string(layerName(row.Layer)) + "：" +
               std::string(statusName(row.Status)) + "。";
      }
    }
    // Reached when no coverage row names the device. Each comparison adds 0 or 1, so two
    // successful items out of three give 2, and evidence without an Instance is not counted.
    if (!any) {
      size_t ok = 0;
      if (inv.Evidence) {
        for (const FleetEvidence& e : *inv.Evidence) ok += e.Instance == d.Instance && e.OK;
      }
      out += base::Sprintf("已取得 %d 项固定检查证据；未取得的软件信息仍为未知。", ok);
    }
  }
  out += "\n\n版本、适用配置或厂商修复信息未核实时，漏洞适用性保持未知；公开公告候选和模型解释不等于已验证命中。";
  return out;
}

}  // namespace quarrix::desktop
