/*
 * Asks the availability function once per drawing and turns the answer into one status row above a
 * fixed caption. Nothing is cached or observed here, so a changed answer shows at the next body()
 * call.
 */
#include "Views/ModelTab.hpp"

namespace velnor {

ViewNode ModelTab::body() const {
    // An empty std::function throws when called, so it is tested first and counts as unavailable:
    // the row then shows the orange triangle.
    const bool available = isAvailable_ && isAvailable_();
    const ViewNode::Tint tint = available ? ViewNode::Tint::secondary : ViewNode::Tint::orange;
    ViewNode status = ViewNode::styledText(available ? "GigaAM v3 на месте (~310 МБ)"
                                                     : "Файлы GigaAM не найдены в этой сборке",
                                           ViewNode::Font::body, tint);
    status.symbol = available ? "checkmark.circle.fill" : "exclamationmark.triangle.fill";
    status.id = std::string(statusId);
    return ViewNode::column({ViewNode{
        .kind = ViewNode::Kind::section,
        .label = "Распознавание встреч и диктовки",
        .children = {std::move(status),
                     ViewNode::caption("Встроенная модель распознаёт русскую речь на процессоре без "
                                       "интернета. Если файлы модели отсутствуют или повреждены, "
                                       "переустановите Velnor с сервера организации.",
                                       ViewNode::Tint::secondary)}}});
}

} // namespace velnor
